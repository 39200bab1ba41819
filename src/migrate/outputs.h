// What the migration's steps say of the files below the output folder:
// their folders and names, how a message shows them, and whether one still
// holds the bytes a record gives it.
#pragma once

#include <cstdint>
#include <string>

// "WHAT: the system's text for `error`".
std::string reason(const std::string& what, int error);

// The folder part of an output's name ("" for none) and its last component.
std::string folder_of(const std::string& name);
std::string base_of(const std::string& name);

// The output `name` below the output folder `output_path`, as messages show it.
std::string shown_output(const std::string& output_path, const std::string& name);

// Whether the file `name` below `root` holds `size` bytes whose digest is
// `sha256`.
bool holds(int root, const std::string& name, uint64_t size, const std::string& sha256);
