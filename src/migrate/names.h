// Where the images of an input go below the output folder: the input's own
// path, whole, so that names differing only in case or extension never
// meet, and nothing ever lands outside the folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The input's path as tar stores names: "." components, empty ones, a
// leading "/" and leading ".." components dropped. None when a ".."
// follows a name ("a/../b"), or nothing is left.
std::optional<std::string> output_stem(std::string_view input_path);

// The name of image `number` (counted from 1) of the input whose stem is
// `stem`: "STEM.png", "STEM.K.png" from the second on, with ".partial"
// before ".png" for a damaged image.
std::string output_name(std::string_view stem, int64_t number, bool partial);
