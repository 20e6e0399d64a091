#pragma once

#include <string>
#include <string_view>

namespace vorpane::util {

// `text` with the credentials of every URL in it masked: "scheme://user:secret@host" becomes
// "scheme://user:****@host", and a user part without a password, which is usually an access
// token ("https://TOKEN@host"), becomes "****". An empty password is left alone. Everything
// else, URLs without credentials included, is unchanged.
std::string mask_url_password(std::string_view text);

} // namespace vorpane::util
