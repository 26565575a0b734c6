/*
 * Scans a name one character at a time and returns it unchanged, quotes and backslashes included,
 * if all of it can be printed. Otherwise a second pass starts from the beginning, copying
 * printable characters whole and escaping other bytes singly. Both passes use the same test, whose
 * nonzero result is also the step to the next character.
 */
#include "names.h"

#include <cstdio>
#include <cstring>

namespace {

// The length of the UTF-8 character that starts at `text` when it is one
// that a terminal prints (no C0 or C1 control, DEL, overlong form,
// surrogate or code point past U+10FFFF); 0 otherwise.
size_t printable_length(unsigned char const* text, size_t left)
{
    unsigned char const first = text[0];
    if (first < 0x20 || first == 0x7f)
        return 0;
    if (first < 0x80)
        return 1;
    size_t length = 0;
    unsigned long code = 0;
    if (first >= 0xc2 && first <= 0xdf) {
        length = 2;
        code = first & 0x1f;
    } else if (first >= 0xe0 && first <= 0xef) {
        length = 3;
        code = first & 0x0f;
    } else if (first >= 0xf0 && first <= 0xf4) {
        length = 4;
        code = first & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop, so that a sequence cut off by the end of the name is refused
    // without reading past it.
    if (left < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((text[i] & 0xc0) != 0x80)
            return 0;
        code = code << 6 | (text[i] & 0x3f);
    }
    // Indexed by length: the smallest code point that needs that many bytes. E0 80 AF decodes to
    // 0x2f, below 0x800, so it is refused as overlong.
    unsigned long const least[] = { 0, 0, 0x80, 0x800, 0x10000 };
    if (code < least[length] || (code >= 0x80 && code <= 0x9f) || (code >= 0xd800 && code <= 0xdfff)
        || code > 0x10ffff)
        return 0;
    return length;
}

} // namespace

std::string shown_name(char const* name)
{
    if (!name)
        return std::string();
    auto const* const text = reinterpret_cast<unsigned char const*>(name);
    size_t const size = strlen(name);
    bool plain = true;
    for (size_t at = 0; at < size && plain;) {
        size_t const length = printable_length(text + at, size - at);
        plain = length > 0;
        at += length;
    }
    if (plain)
        return std::string(name, size);

    std::string shown = "$'";
    for (size_t at = 0; at < size;) {
        size_t const length = printable_length(text + at, size - at);
        if (length > 0) {
            if (text[at] == '\'' || text[at] == '\\')
                shown += '\\';
            shown.append(name + at, length);
            at += length;
            continue;
        }
        char letter = 0;
        switch (text[at]) {
        case '\a': letter = 'a'; break;
        case '\b': letter = 'b'; break;
        case '\t': letter = 't'; break;
        case '\n': letter = 'n'; break;
        case '\v': letter = 'v'; break;
        case '\f': letter = 'f'; break;
        case '\r': letter = 'r'; break;
        default: break;
        }
        // Room for a backslash, three octal digits and the terminating null; a byte is at most
        // \377.
        char escape[5];
        if (letter)
            snprintf(escape, sizeof escape, "\\%c", letter);
        else
            snprintf(escape, sizeof escape, "\\%03o", text[at]);
        shown += escape;
        // Advances one byte even inside a refused sequence: C2 9B gives \302, then 9B, which
        // cannot start a character, gives \233.
        ++at;
    }
    shown += '\'';
    return shown;
}
