#include "vorpane/util/redact.hpp"

#include <gtest/gtest.h>

namespace vorpane::util {
namespace {

TEST(MaskUrlPassword, MasksPasswordKeepsUser) {
    EXPECT_EQ(mask_url_password("https://user:s3cret@pkgs.example.com/simple/"),
              "https://user:****@pkgs.example.com/simple/");
}

TEST(MaskUrlPassword, EveryUrlInRunningText) {
    EXPECT_EQ(mask_url_password("('--index-url', 'https://a:x@h1/s', 'http://b:y%40z@h2:8080')"),
              "('--index-url', 'https://a:****@h1/s', 'http://b:****@h2:8080')");
}

TEST(MaskUrlPassword, TokenOnlyUserPartIsMasked) {
    EXPECT_EQ(mask_url_password("https://ghp_TOKEN@host/simple"), "https://****@host/simple");
}

TEST(MaskUrlPassword, PasswordWithRawAtSignIsMaskedWhole) {
    EXPECT_EQ(mask_url_password("https://u:p@ss@host/x"), "https://u:****@host/x");
}

TEST(MaskUrlPassword, LeavesOtherTextAlone) {
    for (const char* text : {"https://host/simple?user=a@b", "no url here", "user:pass@host",
                             "https://u:@host/", "://x:y@z", "mailto:a@b", "https://host/a@b"}) {
        EXPECT_EQ(mask_url_password(text), text);
    }
}

} // namespace
} // namespace vorpane::util
