// The manifest's record of a migrated input, and the text lines said of it.
#include <nlohmann/json.hpp>

#include "migrate/manifest.h"
#include "migrate/migrate.h"
#include "migrate/outputs.h"
#include "report.h"
#include "shown.h"

namespace {

using json = nlohmann::ordered_json;  // keys in the order they are set

}  // namespace

std::string_view outcome_name(outcome o) {
  switch (o) {
    case outcome::migrated:
      return "migrated";
    case outcome::partial:
      return "partial";
    case outcome::failed:
      return "failed";
    case outcome::skipped:
      return "skipped";
    case outcome::done_before:
      return "done before";
  }
  return "failed";
}

namespace {

json problem_json(const problem& p) {
  json j;
  j["image"] = nullptr;
  if (p.image) j["image"] = *p.image;
  j["text"] = as_utf8(p.text);
  return j;
}

}  // namespace

namespace {

// nlohmann's destructor takes an array or object apart on a stack of its
// members that it allocates: a record of 100,000 images, dropped because
// memory ran out while it was made, would need that room inside a destructor
// and end the process. Emptied from the back, one member at a time, no part
// needs more than its own few members' room.
void take_apart(json& value) noexcept {
  try {
    if (value.is_array()) {
      while (!value.empty()) {
        take_apart(value.back());
        value.erase(value.size() - 1);
      }
    } else if (value.is_object()) {
      for (auto& member : value) take_apart(member);
    }
  } catch (...) {
  }
}

std::string record_line(const input_result& r, json& checked, json& j) {
  if (!r.record.empty()) checked = json::parse(r.record);
  put_name(j, "file", "file_bytes", r.job.path);
  j["size"] = nullptr;
  if (r.size) j["size"] = *r.size;
  j["compression"] = checked.value("compression", json());
  j["sha256"] = nullptr;
  if (!r.sha256.empty()) j["sha256"] = r.sha256;
  j["mtime"] = nullptr;
  if (r.mtime) j["mtime"] = *r.mtime;
  j["status"] = checked.value("status", json(std::string(status_name(r.status))));
  j["outcome"] = outcome_name(r.result);
  j["permanent"] = r.permanent;
  j["images"] = json::array();
  // The outputs come in the order of their images, one at most for each.
  auto out = r.outputs.begin();
  // Moved out of the checker's record, not copied: a copy of many images
  // may be what does not fit.
  json none = json::array();
  const auto images = checked.find("images");
  for (json& taken : images != checked.end() ? *images : none) {
    json image = std::move(taken);
    const int64_t number = image.value("number", int64_t{0});
    while (out != r.outputs.end() && out->number < number) ++out;
    if (out == r.outputs.end() || out->number != number || !out->placed) {
      image["output"] = nullptr;
      image["output_bytes"] = nullptr;
      image["output_size"] = nullptr;
      image["output_sha256"] = nullptr;
    } else {
      put_name(image, "output", "output_bytes", out->name);
      image["output_size"] = out->size;
      image["output_sha256"] = out->sha256;
    }
    j["images"].push_back(std::move(image));
  }
  const auto messages = checked.find("messages");
  j["messages"] = messages != checked.end() ? std::move(*messages) : json::array();
  j["problems"] = json::array();
  if (!r.job.skipped.empty()) j["problems"].push_back(problem_json({std::nullopt, r.job.skipped}));
  for (const problem& p : r.problems) j["problems"].push_back(problem_json(p));
  j["removed"] = json::array();
  for (const std::string& name : r.removed) {
    json removed;
    put_name(removed, "output", "output_bytes", name);
    j["removed"].push_back(std::move(removed));
  }
  return j.dump(-1, ' ', false, json::error_handler_t::strict) + "\n";
}

}  // namespace

std::string record_line(const input_result& r) {
  json checked = json::object();
  json j;
  try {
    return record_line(r, checked, j);
  } catch (...) {
    take_apart(j);
    take_apart(checked);
    throw;
  }
}

std::string short_record_line(const input_result& r, const std::string& why) {
  json j;
  put_name(j, "file", "file_bytes", r.job.path);
  j["size"] = nullptr;
  if (r.size) j["size"] = *r.size;
  j["compression"] = nullptr;
  j["sha256"] = nullptr;
  if (!r.sha256.empty()) j["sha256"] = r.sha256;
  j["mtime"] = nullptr;
  if (r.mtime) j["mtime"] = *r.mtime;
  j["status"] = std::string(status_name(r.status));
  j["outcome"] = outcome_name(outcome::failed);
  j["images"] = json::array();
  j["messages"] = json::array();
  j["problems"] = json::array({problem_json({std::nullopt, why})});
  j["removed"] = json::array();
  return j.dump(-1, ' ', false, json::error_handler_t::strict) + "\n";
}

std::string text_lines(const input_result& r, const std::string& output_path, bool removals_only) {
  const std::string name = shown_name(r.job.path);
  if (r.result == outcome::skipped) return name + ": skipped: " + r.job.skipped + "\n";
  std::string lines;
  if (!removals_only) {
    // A failure before the checker had its say still gives a whole first line.
    lines = r.text.empty() ? name + "\n" : r.text;
    const std::size_t first_end = lines.find('\n');
    lines.insert(first_end == std::string::npos ? lines.size() : first_end,
                 std::string(": ") + std::string(outcome_name(r.result)));
    for (const image_output& o : r.outputs) {
      if (!o.placed) continue;
      lines += name + ": image " + std::to_string(o.number) + ": written to " +
               shown_output(output_path, o.name) + "\n";
    }
    for (const problem& p : r.problems) {
      lines += name + ": " + (p.image ? "image " + std::to_string(*p.image) + ": " : "") + p.text + "\n";
    }
  }
  for (const std::string& old : r.removed) {
    lines +=
        name + ": removed " + shown_output(output_path, old) + ", written by an earlier run and not again\n";
  }
  return lines;
}
