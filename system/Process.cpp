/*
 * Brings a process into a state where it can run, takes it down again, and reads its leading
 * options. kovInitProcess goes first: it stops at the first failed check, starts the signal thread
 * last, and drops the program's path, so that kovNextOption finds the first option at index 0.
 * kovCleanup undoes the signal part.
 */
#include "system/Process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "system/Component.h"
#include "system/Escape.h"
#include "system/Output.h"
#include "system/SignalHandler.h"
#include "system/SignalThread.h"

namespace {

bool isModuleNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Module names separated by single commas, none of them empty.
bool isWellFormedTraceSetting(const char* setting)
{
    // True at the start and after each comma, so "", ",a", "a,,b" and "a," are refused.
    bool itemIsEmpty = true;
    for (const char* c = setting; *c != '\0'; ++c) {
        if (*c == ',') {
            if (itemIsEmpty) return false;
            itemIsEmpty = true;
        } else if (isModuleNameCharacter(*c)) {
            itemIsEmpty = false;
        } else {
            return false;
        }
    }
    return !itemIsEmpty;
}

bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

}  // namespace

bool kovInitProcess(const char* /*program*/, kovStringArray& args, uint32 flags)
{
    if (flags != 0) {
        kovSetLastError("kovInitProcess: unknown flags 0x%x", flags);
        return false;
    }
    // With descriptor 1 closed, the next file opened could take that number and receive the
    // program's output.
    if (!isOpen(STDOUT_FILENO)) {
        kovSetLastError("standard output is not open");
        return false;
    }
    if (!isOpen(STDERR_FILENO)) {
        kovSetLastError("standard error is not open");
        return false;
    }
    const char* trace = getenv("KOV_TRACE");
    if (trace != nullptr && *trace != '\0' && !isWellFormedTraceSetting(trace)) {
        kovSetLastError("KOV_TRACE is malformed: '%s' (expected module names separated by commas, "
                        "or 'all')",
                        kovEscapedText(trace).c_str());
        return false;
    }
    if (!kovCheckComponents()) return false;
    if (!kovStartSignalThread()) return false;

    if (args.GetCount() != 0) args.RemoveAt(0);
    return true;
}

void kovCleanup()
{
    // The thread goes first: once it is joined, no Signal call is running, and no signal can find
    // the handler gone and end the process through deliver.
    kovStopSignalThread();
    kovSetSignalHandler(nullptr);
}

bool kovNextOption(kovStringArray& args, kovString& name, kovString& value)
{
    if (args.GetCount() == 0) return false;
    const char* argument = args[0];
    if (strncmp(argument, "--", 2) != 0) return false;
    if (argument[2] == '\0') {
        args.RemoveAt(0);
        return false;
    }

    const char* option = argument + 2;
    const char* equals = strchr(option, '=');
    const int32 nameLength = equals != nullptr ? static_cast<int32>(equals - option) : -1;
    // Both texts are copied before the removal, since `option` points into the argument. "--a=b=c"
    // splits at its first '=' into a and b=c.
    if (!name.Set(option, nameLength) || !value.Set(equals != nullptr ? equals + 1 : ""))
        return false;
    args.RemoveAt(0);
    return true;
}
