// Reading files on the memory card.
//
// The module names its files by card paths: "/MS/config/wavelan.cfg". A path
// that begins with "/MS/" is resolved under the card root, a directory of the
// machine: with the root "card", "/MS/config/wavelan.cfg" is
// "card/config/wavelan.cfg". Any other path is used as it is.
//
// The card root is, in this order: the last SetCardRoot, else $QUORL_CARD
// when it is set and not empty, else "/MS" itself (so that a machine with its
// card mounted at /MS needs no setting).
//
// A card path whose ".." components would climb above the card root
// ("/MS/../etc/passwd", "/MS/config/../../x") does not resolve: it cannot be
// opened. ".." that stays inside the card ("/MS/a/../config.cfg") is fine.
// This keeps a card path on the card; it is no sandbox (symbolic links on
// the card are followed, and paths outside "/MS/" are opened as named).
//
// Thread safety: SetCardRoot is for start-up, before any file is opened;
// the other functions may then be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorl {

constexpr char kCardPrefix[] = "/MS/";

// Sets the card root; trailing "/" are dropped. nullptr or "" restores the
// default ($QUORL_CARD, else "/MS").
void SetCardRoot(const char* dir);

// The current card root, without a trailing "/" (empty when the root is "/").
std::string CardRoot();

// The machine path of `path`: card paths under the card root, other paths
// unchanged. Returns the empty string when `path` is null, empty, or a card
// path that would climb above the card root.
std::string ResolveCardPath(const char* path);

// Opens `path` (resolved as above) for reading. The descriptor is
// close-on-exec and non-blocking, so that a FIFO or terminal named as a file
// can never stall the caller (a read with nothing to give then fails instead
// of waiting). Returns the descriptor, or -1 when the path does not resolve
// or the file cannot be opened.
int OpenReadOnly(const char* path);

// Reads at most `n` bytes into `buf`. Returns the count, 0 at the end of
// the file, -1 on an error (a directory, a FIFO with nothing to read, an I/O
// error). Interrupted reads are retried.
long ReadSome(int fd, void* buf, size_t n);

// Closes a descriptor of OpenReadOnly. A negative fd is ignored.
void CloseFile(int fd);

// How many times OpenReadOnly has been called in this process (whether or
// not the open succeeded); lets tests prove that a file was not read.
uint64_t OpenAttemptCount();

}  // namespace quorl
