/*
 * Forwards text to the runtime's escaping, returning it or storing it in a runtime string.
 */
#include "veskbase/Escape.h"

#include <climits>

#include "system/Escape.h"
#include "system/Output.h"

namespace veskcore {

std::string EscapeBusText(std::string_view text)
{
    return kovEscapedText(text);
}

bool SetEscaped(kovString& out, std::string_view text)
{
    // The size check precedes the narrowing, which could otherwise yield a negative length.
    if (text.size() < static_cast<size_t>(INT32_MAX) && kovSetEscaped(out, text.data(), static_cast<int32>(text.size())))
        return true;
    kovSetLastError("out of memory for a text of %zu bytes", text.size());
    return false;
}

}  // namespace veskcore
