// Where the images of an input go below the output folder: the input's own
// path, whole, so that names differing only in case or extension never
// meet, and nothing ever lands outside the folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Whether `path` stays below the folder it is taken from whatever that
// folder is: '/'-separated names, none of them empty, "." or "..", and no
// leading '/'. Every name rlemigrate makes or reads below its output folder
// passes this one rule.
bool is_below(std::string_view path);

// The input's path as tar stores names: "." components, empty ones, a
// leading "/" and leading ".." components dropped. None when a ".."
// follows a name ("a/../b"), or nothing is left.
std::optional<std::string> output_stem(std::string_view input_path);

// The name of image `number` (counted from 1) of the input whose stem is
// `stem`: "STEM.png", "STEM.K.png" from the second on, with ".partial"
// before ".png" for a damaged image.
std::string output_name(std::string_view stem, int64_t number, bool partial);

// Whether `name` is one that output_name gives some image of the input at
// `input_path`: what a manifest may claim as that input's output.
bool is_output_of(std::string_view input_path, std::string_view name);
