// The output folder's side of a migration: folders made below it one name at
// a time, never through a symbolic link, so that nothing lands outside it;
// temporary files that name the run that made them.
#pragma once

#include <string>
#include <string_view>

#include "check/unique_fd.h"

struct opened_folder {
  unique_fd fd;
  int error = 0;  // errno when it could not be opened or made
};

// The folder `relative` ('/'-separated names, no "." or "..") below the one
// open at `root`, each missing folder on the way made when `make`.
opened_folder open_folder_below(int root, std::string_view relative, bool make = true);

// Opens `relative` below the folder open at `root` with open(2)'s `flags`,
// following no symbolic link and no ".." in any component, so that a link
// planted anywhere below the output folder leads nowhere: with openat2 where
// the kernel has it, else one component at a time. -1 with errno set: ELOOP
// for a link on the way, EXDEV or EINVAL for a name that is not below.
unique_fd open_beneath(int root, std::string_view relative, int flags);

// open_beneath's way on a kernel without openat2: each folder on the way
// opened with O_NOFOLLOW from the one before.
unique_fd open_beneath_by_walk(int root, std::string_view relative, int flags);

// The temporaries of this process: ".rlemigrate.PID.N.HOST.tmp", N counted
// by the caller.
std::string temporary_name(uint64_t n);

// Removes, below the folder at `root_path`, the temporaries that processes of
// this host left and that no longer run; those of other hosts sharing the
// folder are theirs to clear. Returns how many went.
uint64_t remove_stale_temporaries(const std::string& root_path);
