// Text from a stream, made safe to print: on a terminal, in a log of one
// line per entry, between double quotes.
#ifndef KESTROVA_TOOLS_TEXT_H
#define KESTROVA_TOOLS_TEXT_H

#include <string>

namespace kestrova::tools {

// Control characters (below 0x20, and 0x7F) as \xNN, a backslash as \\ and
// a double quote as \" (so that the text can stand between quotes and an
// escape in it is told apart from ours); other bytes as they are.
std::string EscapedText(const std::string &text);

}  // namespace kestrova::tools

#endif
