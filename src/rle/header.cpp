#include "rle/header.h"

#include <string>

bool header_report(FILE* report, const rle_header& h, image_info& image, bool reports, controls comments) {
  const bool supported = describe_image(h, image);
  std::string text;
  if (reports) {
    text = header_report_text(h, comments);
  } else if (const std::optional<std::string> refusal = kind_refusal(h)) {
    text = *refusal + "\n";
  }
  std::fwrite(text.data(), 1, text.size(), report);
  return supported;
}
