// The output folder's side of a migration: folders made below it one name at
// a time, never through a symbolic link, so that nothing lands outside it;
// temporary files that a live run holds a lock for.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "unique_fd.h"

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
// the kernel has it, else (and for a path longer than openat2 takes) one
// component at a time. -1 with errno set: ELOOP for a link on the way, EXDEV
// or EINVAL for a name that is not below.
unique_fd open_beneath(int root, std::string_view relative, int flags);

// open_beneath's way on a kernel without openat2: each folder on the way
// opened with O_NOFOLLOW from the one before.
unique_fd open_beneath_by_walk(int root, std::string_view relative, int flags);

// open_beneath with the errno in the result.
opened_folder open_below(int root, std::string_view relative, int flags);

// A run's claim on its temporaries: the lock file ".rlemigrate.ID.lock" at
// the root of the output folder, locked for as long as the process lives.
// The temporaries carry ID in their names, so that any run can tell those
// whose owner is gone (nobody holds the lock) from those of a live run,
// whatever host or container it runs on.
struct run_claim {
  std::string id;
  unique_fd lock;
};

// Makes and locks a claim below the folder open at `root`. 0 or errno; the
// claim has its id either way.
int make_run_claim(int root, run_claim& claim);

// Removes the claim's lock file; the run's temporaries are gone by then.
void drop_run_claim(int root, run_claim& claim);

// The temporaries of a claim: ".rlemigrate.ID.N.tmp", N counted by the
// caller.
std::string temporary_name(const run_claim& claim, uint64_t n);

// Removes, below the folder open at `root` (whose path is `root_path`), the
// temporaries whose run is gone (the lock file of its claim nearest above
// the temporary, in this folder, one below it where another run migrates,
// or one above it, is free, or there is none) and the lock files of such
// runs at the root; also those named
// ".rlemigrate.PID.N.HOST.tmp" by earlier versions, which held no lock,
// where the host is this one and no process PID runs. Returns how many
// temporaries went.
uint64_t remove_stale_temporaries(const std::string& root_path, int root, const run_claim& own);

// Takes the lock that keeps a second run off the manifest open at `fd`, held
// until the descriptor is closed. Returns 0; EWOULDBLOCK when another process
// holds it, with `holder` set to its process id where the system tells it;
// or another errno.
int lock_manifest(int fd, pid_t& holder);
