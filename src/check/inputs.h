// The inputs that the command line's paths name.
#pragma once

#include <functional>
#include <optional>
#include <string>

// Calls `visit(path, problem)` for each input that `path` names: standard
// input for "-", every regular file below a directory, recursively, in byte
// order of their paths (symbolic links met inside are not followed; a link
// named here is), and anything else as it is. A directory that cannot be
// read is visited with the reason as `problem`.
void for_each_input(const std::string& path,
                    const std::function<void(const std::string&, const std::optional<std::string>&)>& visit);
