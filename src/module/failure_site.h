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

enum SiteFile : int {
  kSiteFileNone = 0,
  kSiteFileInit = 1,
  kSiteFileEntries = 2,
  kSiteFileBodies = 3,
};

constexpr int kSiteFileStride = 100000;

// Path of a site's source file relative to the project root, or "?" for a
// number that names no file.
const char *site_file_path(int site);
inline int site_line(int site) { return site % kSiteFileStride; }

}  // namespace velmora

#define VELMORA_SITE() (kSiteFile * ::velmora::kSiteFileStride + __LINE__)

#endif  // VELMORA_FAILURE_SITE_H
