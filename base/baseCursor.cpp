#include "baseCursor.h"

#include <cerrno>

#include "ioError.h"
#include "language.h"

namespace virudi {

std::string_view withoutByteOrderMark(std::string_view firstLine, Encoding encoding) {
    if (encoding == Encoding::utf8 && firstLine.starts_with("\xEF\xBB\xBF")) {
        firstLine.remove_prefix(3);
    }
    return firstLine;
}

BaseCursor::BaseCursor(RunBase& base, std::size_t index, RunInputs* inputs, FoldChoice folds)
    : base_(base), index_(index), inputs_(inputs), folds_(folds) {}

LineReader& BaseCursor::open() {
    // A base that came from RunInputs is asked for again each time: a parked one may have
    // been let go, and is opened anew.
    in_ = base_.input != nullptr ? base_.input : &inputs_->open(index_);
    in_->keysEndAt(folds_.separator);
    base_.mixed = in_->mixed();
    base_.separator = folds_.separator;
    stamp_ = in_->file().stamp();
    size_ = in_->file().size().value_or(0);
    return *in_;
}

BaseCursor::First BaseCursor::readFirst() {
    const std::string_view text = in_->readLine();
    const std::string_view folded = fold().fold(
        lineKey(withoutByteOrderMark(text, in_->encoding()), folds_.separator), folded_, strays_);
    return {text, {folded, KeyIndex::hashOf(folded)}};
}

Encoding BaseCursor::encoding() const noexcept {
    return again_ ? again_->encoding() : in_ != nullptr ? in_->encoding() : Encoding::automatic;
}

void BaseCursor::checkUnchanged() const {
    if (stamp_ && in_->file().stamp() != stamp_) {
        changed();
    }
}

void BaseCursor::changed() const {
    throw EInOutError("read", in_->name(), EIO, msg("it changed while the run read it"));
}

LineReader& BaseCursor::readAgain(std::uint64_t offset, Encoding encoding) {
    if (base_.input == nullptr) {  // a parked base read before may have been let go since
        in_ = nullptr;
        in_ = &inputs_->open(index_);
    }
    checkUnchanged();
    in_->restartAt(offset, encoding);
    return *in_;
}

LineReader& BaseCursor::readCopy(std::unique_ptr<LineReader> copy, Encoding encoding) {
    again_ = std::move(copy);
    again_->restartAt(0, encoding);
    return *again_;
}

void BaseCursor::finish() {
    if (again_) {
        again_->close();
    }
    in_->close();
    base_.encoding = decided(in_->encoding());
    base_.strayBytes = strays_;
    base_.ctrlZAt = in_->ctrlZAt();  // a copy's base was read to its end the first time
    base_.strayCrs = in_->strayCrs();
}

}  // namespace virudi
