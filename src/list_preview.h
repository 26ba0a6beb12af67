// The list dry run: the unified diff of every listed file that would change, and nothing else.
#ifndef LINEMORPH_LIST_PREVIEW_H
#define LINEMORPH_LIST_PREVIEW_H

#include <string>
#include <vector>

#include "failure.h"
#include "line_rewriter.h"
#include "list_prepare.h"
#include "symlink_resolution.h"
#include "unified_diff.h"

namespace linemorph {

// Writes to `out_fd` the unified diff of every listed file that `rule` would change, in list
// order, each directory entry once, coloured by `color`; creates, changes and removes nothing.
// Reports what a real run would report while reading (and a diff that cannot be written). With
// BinaryFiles::Skip, a listed file that looks binary (see kBinaryProbeSize) is read no further
// than its first block (see probe_file) and left as one in which no line changes; `tally`, when
// set, counts what was met. Gives the failures in list order.
std::vector<Failure> preview_listed_files(const std::vector<std::string>& given, const Rule& rule,
                                          int out_fd, unsigned jobs,
                                          LinkHandling links = LinkHandling::Replace,
                                          BinaryFiles binary = BinaryFiles::Edit,
                                          ListTally* tally = nullptr,
                                          DiffColor color = DiffColor::Plain);

}  // namespace linemorph

#endif
