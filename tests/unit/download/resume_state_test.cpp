/*
 * Checks that the validator saved for resuming a download comes back from its text for the same
 * URL, quotes included, and that text which was altered, cut short or written for another URL
 * yields none.
 */
#include "download/resume_state.h"

#include <gtest/gtest.h>

namespace velk::download {
namespace {

TEST(ResumeSidecar, TakesTheValidatorOnlyFromItsOwnTextForThatUrl) {
  const std::string url = "https://user:pw@dl.example/app.tar.gz";
  const std::string text = ResumeSidecarText(url, "\"etag-1\"");
  // The URL is named by its hash: its password never reaches the disk.
  EXPECT_EQ(text.find("pw"), std::string::npos);
  EXPECT_EQ(ParseResumeSidecar(text, url), std::optional<std::string>("\"etag-1\""));

  // Everything before the validator line still belongs to this URL, so the two rows built on head
  // can be refused only for their validator.
  const std::string head = text.substr(0, text.find("validator "));
  const struct {
    const char* what;
    std::string text;
  } refused[] = {
      {"another URL", ResumeSidecarText("https://dl.example/other", "\"etag-1\"")},
      {"no final newline", text.substr(0, text.size() - 1)},
      {"empty validator", head + "validator \n"},
      {"validator of two lines", head + "validator a\nb\n"},
      {"another format", "velk-resume 2" + text.substr(text.find('\n'))},
      {"empty", ""},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(ParseResumeSidecar(c.text, url), std::nullopt) << c.what;
  }
}

}  // namespace
}  // namespace velk::download
