/*
 * Builds the escaped copy in one pass, judging each byte by itself, so UTF-8 sequences come
 * through unchanged.
 */
#include "text.h"

#include <cstdio>

namespace kestrova::tools {

std::string EscapedText(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
        // characters.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", u);
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace kestrova::tools
