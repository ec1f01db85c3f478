/*
 * Carries the lines of one base to its output and to the lists of removed lines, places and
 * counts, and keeps the numbers that tie these together. begin() comes first, then writeFirst() or
 * writeEmptyBase() where the base needs one, then the lines looked up, then end(), or
 * settleAfterFailure() when the run breaks off. A line's tag is tagStart_ plus the lines of the
 * base handled before it, so one number gives its place in the base and shows, after a failure,
 * where the written part stops.
 */
#include "lineSink.h"

#include <algorithm>

namespace virudi {

LineSink::LineSink(RunBase& base, std::size_t index, const SinkTargets& targets,
                   std::uint64_t tagStart, RunCounts before, RunStats& stats)
    : base_(base),
      index_(index),
      targets_(targets),
      out_(base.output),
      keptAsUtf8_(base.outputAsUtf8),
      tagStart_(tagStart),
      before_(before),
      stats_(stats) {
    // targets_ is this sink's own copy, so the change stays here. Without a file the removed lines
    // are held in memory as they were read, and removedLine() must neither convert them nor count
    // them as converted.
    targets_.removedAsUtf8 = targets.removedAsUtf8 && targets.removedFile != nullptr;
}

void LineSink::begin() {
    if (out_ == nullptr) {
        return;
    }
    // Emptied only now: an output of a base the run never reaches keeps its bytes.
    out_->empty();
    for (OutFile* listed : {targets_.removedFile, targets_.placesFile, targets_.countsFile}) {
        if (listed != nullptr) {
            listed->empty();
        }
    }
    // Read after the emptying and before this base's first write, since settleAfterFailure()
    // subtracts it to tell how many whole lines the base added.
    outLinesBefore_ = out_->wholeLines();
    out_->tagLines();
    // Every file that takes a line of this base's records flushes with its output.
    OutFile* with[3] = {};
    // The files present are packed to the front, so with[0] is set whenever n > 0: with places and
    // counts but no removed file the array holds places, counts, null.
    std::size_t n = 0;
    for (OutFile* listed : {targets_.removedFile, targets_.placesFile, targets_.countsFile}) {
        if (listed != nullptr) {
            with[n++] = listed;
        }
    }
    if (n > 0) {
        OutFile::pair(*out_, *with[0], with[1], with[2]);
    }
}

void LineSink::writeEmptyBase() {
    out_->writeLine({}, tagStart_);
}

void LineSink::writeFirst(std::string_view text, bool utf8, std::uint64_t count) {
    // Set even without an output. The copied line shifts later tags by one, but is in neither
    // kept_ nor removed_ and so stays out of counts().
    copied_ = 1;
    if (out_ == nullptr) {
        return;
    }
    if (base_.mixed) {
        utf8 = mixedLine(text);
    }
    const std::string_view kept = keptAsUtf8_ && !utf8 ? asUtf8(text, base_.keptConverted) : text;
    if (count > 0 && targets_.countsFile != nullptr) {
        writeCountRow(kept, count, tagStart_);
    }
    out_->writeLine(kept, tagStart_);
}

void LineSink::writeCountRow(std::string_view kept, std::uint64_t count, std::uint64_t tag) {
    countRow_.assign(std::to_string(count));
    countRow_ += '\t';
    countRow_.append(kept);
    // The kept line and its row go out in one flush, or neither does.
    out_->makeRoom(kept.size() + 2);
    targets_.countsFile->writeLine(countRow_, tag);
}

std::string_view LineSink::asUtf8(std::string_view text, RunBase::Converted& count) {
    const std::string_view made = cp1251AsUtf8(text, converted_, count.replaced);
    // Text that needed no change comes back as the same view, so equal data pointers mean nothing
    // was converted. Otherwise the view lies in converted_ and lasts only until the next
    // conversion.
    count.lines += made.data() != text.data() ? 1 : 0;
    return made;
}

void LineSink::keptCounted(std::string_view text, bool utf8, std::uint64_t count) {
    if (base_.mixed) {
        utf8 = mixedLine(text);
    }
    const std::uint64_t tag = tagStart_ + copied_ + kept_ + removed_;
    const std::string_view kept = keptAsUtf8_ && !utf8 ? asUtf8(text, base_.keptConverted) : text;
    writeCountRow(kept, count, tag);
    out_->writeLine(kept, tag);
    ++kept_;
    if ((kept_ + removed_) % kPublishEvery == 0) {
        publish();
    }
}

void LineSink::noteFirstRemoval(std::string_view text, bool utf8, std::uint64_t line,
                                std::uint64_t keptAt) {
    FirstRemoval& first = *targets_.firstRemoval;
    first.found = true;
    first.base = index_;
    first.line = line;
    first.keptBase = static_cast<std::size_t>(keptAt >> kPlaceLineBits);
    first.keptLine = keptAt & kPlaceLineMask;
    // A total that is dropped: removedLine() may convert the same line again for the list, and
    // counts it there.
    std::uint64_t replaced = 0;
    first.text.assign(utf8 ? text : cp1251AsUtf8(text, converted_, replaced));
    // Thrown with the details filled in, but before the line is listed or added to removed_.
    if (first.stop) {
        throw FirstRemovalFound();
    }
}

bool LineSink::removedAsSimilar(std::string_view text, bool utf8, std::uint64_t tag) {
    // Reached through a pointer, so `next` carries on from one base's sink to the next. The single
    // forward pass needs the pairs sorted by place: base index in the high bits, line number
    // below.
    SinkTargets::SimilarRemovals& removals = *targets_.similarRemovals;
    const std::vector<SimilarPair>& pairs = *removals.pairs;
    const std::uint64_t place = std::uint64_t{index_} << kPlaceLineBits | (tag - tagStart_ + 1);
    while (removals.next < pairs.size() && pairs[removals.next].place < place) {
        ++removals.next;  // a line that is not kept this time (its file changed)
    }
    if (removals.next == pairs.size() || pairs[removals.next].place != place) {
        return false;
    }
    removedLine(text, utf8, pairs[removals.next++].nearPlace, tag, true);
    return true;
}

void LineSink::removedLine(std::string_view text, bool utf8, std::uint64_t keptAt,
                           std::uint64_t tag, bool similar) {
    if (targets_.firstRemoval != nullptr && !targets_.firstRemoval->found) {
        noteFirstRemoval(text, utf8, tag - tagStart_ + 1, keptAt);
    }
    const std::string_view listed =
        targets_.removedAsUtf8 && !utf8 ? asUtf8(text, base_.removedConverted) : text;
    if (targets_.placesFile != nullptr && targets_.removedFile != nullptr) {
        // A removed line and its row go out in one flush, or neither does.
        targets_.removedFile->makeRoom(listed.size() + 2);
    }
    if (targets_.places != nullptr) {
        if (similar) {
            targets_.places->removedAsSimilar(index_, tag - tagStart_ + 1, keptAt >> kPlaceLineBits,
                                              keptAt & kPlaceLineMask, tag);
        } else {
            targets_.places->removed(index_, tag - tagStart_ + 1, keptAt >> kPlaceLineBits,
                                     keptAt & kPlaceLineMask, tag);
        }
    }
    if (targets_.removedFile != nullptr) {
        targets_.removedFile->writeLine(listed, tag);
    } else {
        targets_.removedLines->append(text);
    }
    // Counted only once listed: if a write above throws, counts() leaves the line out.
    ++removed_;
}

void LineSink::publish() const noexcept {
    const RunCounts now = counts();
    stats_.publish(now);
    publishCounts(now);
}

void LineSink::end(bool last) {
    if (last) {
        out_->close();
    } else {
        out_->flush();
    }
}

void LineSink::flush() {
    if (out_ != nullptr) {
        out_->flush();
    }
}

void LineSink::settleAfterFailure() noexcept {
    publish();
    if (out_ == nullptr) {
        return;
    }
    // Given up first, so that the lost tags and line totals read below describe the files as they
    // stay.
    out_->abandon();
    std::uint64_t lost = out_->firstLostTag();
    for (const OutFile* other : {targets_.removedFile, targets_.placesFile, targets_.countsFile}) {
        if (other != nullptr) {
            lost = std::min(lost, other->firstLostTag());
        }
    }
    if (lost == OutFile::kNoTag) {
        return;
    }
    // Each base's outputs are written out when it ends: what is lost is this base's.
    const std::uint64_t inBase = lost - tagStart_;
    const std::uint64_t lines = out_->wholeLines() - outLinesBefore_;
    // Lines looked up among those held, and kept among them.
    const std::uint64_t held = inBase > copied_ ? inBase - copied_ : 0;
    // With tagStart_ 100, one line copied and 108 the first lost tag, inBase is 8 and held is 7.
    // If the output gained 6 whole lines, keptHeld is 5, so 2 of the held lines were removed ones.
    const std::uint64_t keptHeld = lines > copied_ ? lines - copied_ : 0;
    const RunCounts kept{before_.processed + held, before_.kept + keptHeld};
    stats_.publish(kept);
    publishCounts(kept);
    // A list in memory is not cut along with the files. If removed_ is 4 in the example above, its
    // last 2 lines are dropped.
    if (targets_.removedFile == nullptr && removed_ > held - keptHeld) {
        targets_.removedLines->dropLast(removed_ - (held - keptHeld));
    }
    base_.firstLineLost = inBase + 1;  // the first line is line 1 of the base
}

}  // namespace virudi
