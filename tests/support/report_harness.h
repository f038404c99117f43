// Runs report writers in-process over an in-memory image, collecting the
// report text. The image holds exactly the file's bytes, so a sanitizer
// build catches any read past its end.
#pragma once

#include <memory>
#include <string>

#include "report/report_context.h"
#include "report/report_stream.h"
#include "support/elf_builder.h"

namespace quorvix::test {

class ReportHarness {
public:
    explicit ReportHarness(Bytes bytes);

    ReportContext& ctx() { return ctx_; }
    Bytes& bytes() { return *bytes_; }

    // Everything written so far.
    std::string text();

private:
    std::unique_ptr<Bytes> bytes_;
    std::string text_;
    ReportStream stream_{&text_};
    ReportContext ctx_;
};

}  // namespace quorvix::test
