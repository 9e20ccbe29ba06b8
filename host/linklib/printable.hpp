#pragma once
// Text an instrument sent (model, friendly name, version texts), made safe
// to print on a terminal: a forged discovery answer could otherwise clear
// the screen, set colours or the window title, or fake extra lines with CR
// and LF. Printable text stays as it is (ASCII from space to "~" and
// well-formed UTF-8 of printable characters); every other byte is shown as
// \xHH, and a backslash or double quote gets a backslash of its own, so the
// shown text still tells the bytes apart.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace linklib {

namespace printable_detail {

// The length of the well-formed UTF-8 sequence of a printable character at
// the start of `s`, or 0.
inline std::size_t printable_utf8(std::string_view s)
{
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = b(0);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        cp = lead & 0x07u;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (b(i) & 0x3Fu);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0; // overlong, surrogate
    // C1 controls, format characters that reorder or hide text (bidi
    // overrides and isolates, zero-width marks), line and paragraph
    // separators, the byte order mark, non-characters.
    if (cp < 0xA0 || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
        (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE ||
        (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp >= 0xE0000 && cp <= 0xE007F))
        return 0;
    return n;
}

} // namespace printable_detail

inline std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (const std::size_t n = printable_detail::printable_utf8(text.substr(i))) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
            ++i;
        }
    }
    return out;
}

} // namespace linklib
