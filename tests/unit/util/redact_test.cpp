#include "vorpane/util/redact.hpp"

#include <gtest/gtest.h>

namespace vorpane::util {
namespace {

TEST(Redaction, PasswordsInUrlsAreMaskedWhereverTheyAppear) {
    const std::vector<std::pair<std::string, std::string>> masked = {
        {"https://user:s3cret@pkgs.example.com/simple/",
         "https://user:****@pkgs.example.com/simple/"},
        {"('--index-url', 'https://a:x@h1/s', 'http://b:y%40z@h2:8080')",
         "('--index-url', 'https://a:****@h1/s', 'http://b:****@h2:8080')"},
        // A token alone in the user part is a secret too.
        {"https://ghp_TOKEN@host/simple", "https://****@host/simple"},
        {"https://u:p@ss@host/x", "https://u:****@host/x"},
        {"https://user:pw@host:1/p?q=a@b", "https://user:****@host:1/p?q=a@b"},
        // A password with a raw "/", "#" or "?" is masked whole; encoded ones as any other.
        {"at https://u:pa/ss@h/simple.", "at https://u:****@h/simple."},
        {"https://u:p#s?t@h/", "https://u:****@h/"},
        {"https://u:p%2Fq%23r@h/", "https://u:****@h/"},
    };
    for (const auto& [text, expected] : masked) {
        EXPECT_EQ(mask_url_password(text), expected);
    }
    for (const char* text :
         {"https://host/simple?user=a@b", "no url here", "user:pass@host", "https://u:@host/",
          "://x:y@z", "mailto:a@b", "https://host/a@b", "https://host/p?x=a:b@c"}) {
        EXPECT_EQ(mask_url_password(text), text);
    }
}

TEST(Redaction, ControlsAndBidirectionalMarksAreEscaped) {
    const std::vector<std::pair<std::string, std::string>> escaped = {
        {"a\x1b[2Jb\n\xc2\x9b\xff", "a\\x1b[2Jb\\x0a\\u009b\\xff"},
        {"evil\u202egpj.exe", "evil\\u202egpj.exe"},
        {"\u202a\u202b\u202c\u202d \u2066\u2067\u2068\u2069 \u200e\u200f\u061c",
         "\\u202a\\u202b\\u202c\\u202d \\u2066\\u2067\\u2068\\u2069 \\u200e\\u200f\\u061c"},
        {"caf\u00e9 \u2029 \u200b \u202f", "caf\u00e9 \u2029 \u200b \u202f"},
    };
    for (const auto& [text, expected] : escaped) {
        EXPECT_EQ(escape_control(text), expected);
        EXPECT_EQ(is_terminal_safe(text), text == expected);
    }
}

} // namespace
} // namespace vorpane::util
