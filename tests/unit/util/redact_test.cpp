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

} // namespace
} // namespace vorpane::util
