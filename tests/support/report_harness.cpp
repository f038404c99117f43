#include "support/report_harness.h"

#include "elf/lookup.h"
#include "support/fuzz_seeds.h"

namespace quorvix::test {

ReportHarness::ReportHarness(Bytes bytes) : bytes_(std::make_unique<Bytes>(std::move(bytes))) {
    // A heap block of exactly the file's size, so ASan sees any overrun.
    offer_as_fuzz_seed(*bytes_);
    ctx_.image = Image(reinterpret_cast<std::byte*>(bytes_->data()), bytes_->size());
    ctx_.report = &stream_;
    if (auto hash = find_section_by_type(ctx_.image, SHT_HASH)) ctx_.hash_table = FileOffset{hash->sh_offset};
}

std::string ReportHarness::text() {
    stream_.flush();
    return text_;
}

}  // namespace quorvix::test
