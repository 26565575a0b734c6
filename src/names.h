// How a name (a file, an output, a pattern) is shown in a line that sonvey
// prints.
#pragma once

#include <string>

// `name` as it is when it holds no control character: every byte of it,
// printable UTF-8 included. Otherwise the whole name quoted as the shell
// quotes such a name, `$'no\nsuch.wav'`, so that the line stays one line, no
// byte of the name reaches the terminal as a control, and the text can be
// pasted back into a shell: \t \n \r and the other C escapes by letter, any
// other control byte, C1 control or byte that is not UTF-8 as three octal
// digits (ESC is \033), and ' and \ after a backslash. A null name is empty.
std::string shown_name(char const* name);
