#include "system/Output.h"

#include <cstdarg>
#include <cstring>

#include "system/Assert.h"

namespace {

// Long enough for any description the runtime and the bus client make; longer ones are cut.
constexpr size_t kLastErrorSize = 1024;
thread_local char t_lastError[kLastErrorSize];

constexpr uint32 kBannerMessage = 1;

}  // namespace

int fixed_fprintf(FILE* stream, const char* format, ...)
{
    // No code of this process calls setlocale, so it runs in the "C" locale, and vfprintf
    // formats the same way on every machine.
    va_list args;
    va_start(args, format);
    const int written = vfprintf(stream, format, args);
    va_end(args);
    return written;
}

void kovSetLastError(const char* format, ...)
{
    // Formatted aside first: an argument may be the current description itself.
    char description[kLastErrorSize];
    va_list args;
    va_start(args, format);
    vsnprintf(description, sizeof description, format, args);
    va_end(args);
    memcpy(t_lastError, description, sizeof description);
}

const char* kovGetLastError()
{
    return t_lastError;
}

void fputerr(FILE* stream, bool lineEnd)
{
    fputs(t_lastError[0] != '\0' ? t_lastError : "no error", stream);
    if (lineEnd) fputc('\n', stream);
}

void fputmsg(FILE* stream, const char* program, uint32 message, const char* version,
             const char* insert1, const char* /*insert2*/, const char* /*insert3*/,
             const char* /*insert4*/, const char* /*insert5*/, const char* /*insert6*/,
             const char* /*insert7*/, const char* /*insert8*/, const char* /*insert9*/)
{
    KOV_ASSERT(message == kBannerMessage, "system/Output");
    if (message != kBannerMessage) return;
    fprintf(stream, "%s - %s %s\n", insert1 != nullptr ? insert1 : program, program, version);
}
