/*
 * Gives each distinct label the next position in values_ as its code; code 0 stands for no label.
 */
#include "corelib/hippocampus/label_column.h"

namespace qv::hippocampus {

uint32_t LabelColumn::code_of(const std::optional<std::string>& label) {
    if (!label) return kNone;
    auto [it, fresh] = codes_by_label_.try_emplace(*label, static_cast<uint32_t>(values_.size()));
    if (fresh) values_.push_back(label);
    return it->second;
}

}  // namespace qv::hippocampus
