// Placing a migrated input's PNGs under their names, and the outcome that
// follows from what could be placed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "migrate/folder.h"
#include "migrate/migrate.h"
#include "migrate/outputs.h"

namespace {

// Removes the earlier outputs of the input that were not written again.
void remove_superseded(input_result& r, const migrate_settings& settings) {
  std::unordered_set<std::string_view> again;
  for (const image_output& o : r.outputs) {
    if (o.placed) again.insert(o.name);
  }
  for (const auto& [name, old] : r.job.earlier->owned) {
    if (again.contains(name)) continue;
    // Looked at and removed in the one folder, whatever is renamed above it.
    const opened_folder folder = open_folder_below(settings.output_folder, folder_of(name), false);
    const std::string base = base_of(name);
    if (folder.fd && holds(folder.fd.get(), base, old.size, old.sha256) &&
        unlinkat(folder.fd.get(), base.c_str(), 0) == 0) {
      r.removed.push_back(name);
    }
  }
}

}  // namespace

void commit_outputs(input_result& r, const migrate_settings& settings, claimed_names& claimed) {
  if (r.result == outcome::skipped || r.result == outcome::done_before) return;
  // The input's own earlier output of that name, as recorded.
  const auto own = [&](const std::string& name) -> const recorded_output* {
    if (r.job.earlier == nullptr) return nullptr;
    const auto found = r.job.earlier->owned.find(name);
    return found == r.job.earlier->owned.end() ? nullptr : &found->second;
  };
  bool placed_any = false;
  const opened_folder output_folder = open_folder_below(settings.output_folder, r.folder, false);
  for (image_output& o : r.outputs) {
    const int folder = output_folder.fd.get();
    const std::string base = base_of(o.name);
    const std::string shown = shown_output(settings.output_path, o.name);
    const auto refuse = [&](std::string text) {
      unlinkat(folder, o.temporary.c_str(), 0);
      r.problems.push_back({o.number, std::move(text)});
    };
    if (claimed.contains(o.name)) {
      refuse(shown + " is the output of an earlier input: no PNG written");
      continue;
    }
    // Moved, or a link put in its place, since the PNG was written there.
    if (!output_folder.fd) {
      refuse(reason(("cannot open the folder " + shown_output(settings.output_path, r.folder)).c_str(),
                    output_folder.error));
      continue;
    }
    struct stat about {};
    const bool exists = fstatat(folder, base.c_str(), &about, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
      refuse(reason(("cannot examine " + shown).c_str(), errno));
      continue;
    }
    const recorded_output* earlier = exists ? own(o.name) : nullptr;
    if (earlier != nullptr && holds(folder, base, earlier->size, earlier->sha256)) {
      // Its own earlier output, from an input that has changed since.
      if (renameat(folder, o.temporary.c_str(), folder, base.c_str()) != 0) {
        refuse(reason(("cannot replace " + shown).c_str(), errno));
        continue;
      }
    } else if (linkat(folder, o.temporary.c_str(), folder, base.c_str(), 0) == 0) {
      // A new name never takes the place of a file: a link fails where one is.
      unlinkat(folder, o.temporary.c_str(), 0);
    } else if (errno == EEXIST) {
      // Left by a run stopped between placing the PNG and recording it.
      if (holds(folder, base, o.size, o.sha256)) {
        unlinkat(folder, o.temporary.c_str(), 0);
      } else if (earlier != nullptr) {
        refuse(shown + " is in the way: it was changed since an earlier run wrote it, and is left as it is");
        continue;
      } else {
        refuse(shown + " is in the way: it is not this input's output, and is left as it is");
        continue;
      }
    } else {
      refuse(reason(("cannot write " + shown).c_str(), errno));
      continue;
    }
    o.placed = true;
    o.temporary.clear();
    placed_any = true;
    claimed.insert(o.name);
  }
  if (placed_any && settings.sync && fsync(output_folder.fd.get()) != 0) {
    r.problems.push_back({std::nullopt, reason(("cannot flush the folder of " +
                                                shown_output(settings.output_path, r.outputs.front().name))
                                                   .c_str(),
                                               errno)});
  }
  if (placed_any && r.job.earlier != nullptr) remove_superseded(r, settings);
  const auto placed =
      std::count_if(r.outputs.begin(), r.outputs.end(), [](const image_output& o) { return o.placed; });
  const bool whole = std::none_of(r.outputs.begin(), r.outputs.end(),
                                  [](const image_output& o) { return o.placed && o.partial; });
  const bool sound = r.status == input_status::valid || r.status == input_status::well_formed;
  if (placed == 0) {
    r.result = outcome::failed;
    r.permanent =
        !r.sha256.empty() && r.status != input_status::unreadable &&
        std::all_of(r.problems.begin(), r.problems.end(), [](const problem& p) { return p.from_input; });
  } else if (whole && sound && r.problems.empty() && placed == r.images) {
    r.result = outcome::migrated;
  } else {
    r.result = outcome::partial;
  }
}
