#pragma once

#include <cstdio>

#include "system/Types.h"

// printf-style output, independent of the process's locale.
int fixed_fprintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sets the calling thread's description of its last failure (printf-style).
void kovSetLastError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The calling thread's description of its last failure; "" when there was none.
const char* kovGetLastError();

// Writes the description of the calling thread's last failure, and a line end when `lineEnd`.
void fputerr(FILE* stream, bool lineEnd);

// Writes message `message` of `program`, with up to nine inserts (null for none).
// Message 1 is the banner: the program's title (insert1; its name when null), its name and
// `version`.
void fputmsg(FILE* stream, const char* program, uint32 message, const char* version,
             const char* insert1, const char* insert2, const char* insert3,
             const char* insert4, const char* insert5, const char* insert6,
             const char* insert7, const char* insert8, const char* insert9);
