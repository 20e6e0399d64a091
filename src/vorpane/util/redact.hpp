#pragma once

#include <string>
#include <string_view>

namespace vorpane::util {

// `text` with the credentials of every URL in it masked: "scheme://user:secret@host" becomes
// "scheme://user:****@host", and a user part without a password, which is usually an access
// token ("https://TOKEN@host"), becomes "****". An empty password is left alone. Everything
// else, URLs without credentials included, is unchanged.
std::string mask_url_password(std::string_view text);

// `text` safe to show on a terminal or in a log: every C0 control byte (line breaks and tabs
// included), DEL, every C1 control character (U+0080 to U+009F), every bidirectional control
// (U+202A to U+202E, U+2066 to U+2069, U+200E, U+200F, U+061C) and every byte that is not part
// of valid UTF-8 is replaced by its escape ("\x1b", "\u009b", "\u202e", "\xff"); everything else,
// printable non-ASCII text included, is unchanged.
std::string escape_control(std::string_view text);

// True when `text` holds nothing that escape_control() would change.
bool is_terminal_safe(std::string_view text);

} // namespace vorpane::util
