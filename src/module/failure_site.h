// Native positions of failure sites.
//
// Every failure exit records the place at which it detected the failure.  The
// sites live in several source files, so a site is numbered as
//     file number * kSiteFileStride + line
// which is unique across files (and never 0, since lines start at 1); the
// traceback entry decodes it back to the file's path, relative to the project
// root, and its real line.  Each source file that records sites defines
// `kSiteFile` before using VELMORA_SITE().
#ifndef VELMORA_FAILURE_SITE_H
#define VELMORA_FAILURE_SITE_H

namespace velmora {

// The source files that record failure sites: X(enumerator, number, path),
// the path relative to the project root, so that a traceback names the same
// place on every build machine.  Numbers start at 1.
#define VELMORA_SITE_FILES(X)                           \
  X(kSiteFileInit, 1, "src/module/init.cc")             \
  X(kSiteFileEntries, 2, "src/config_class/entries.cc") \
  X(kSiteFileBodies, 3, "src/config_class/bodies.cc")

enum SiteFile : int {
  kSiteFileNone = 0,
#define VELMORA_SITE_FILE_ENUMERATOR(name, number, path) name = number,
  VELMORA_SITE_FILES(VELMORA_SITE_FILE_ENUMERATOR)
#undef VELMORA_SITE_FILE_ENUMERATOR
};

constexpr int kSiteFileStride = 100000;

// Path of a site's source file relative to the project root, or "?" for a
// number that names no file.
const char *site_file_path(int site);
inline int site_line(int site) { return site % kSiteFileStride; }

}  // namespace velmora

#define VELMORA_SITE() (kSiteFile * ::velmora::kSiteFileStride + __LINE__)

#endif  // VELMORA_FAILURE_SITE_H
