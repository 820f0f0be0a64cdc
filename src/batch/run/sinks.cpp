/*
 * Turns each decoded composite into one of four outputs: a header listing, a file of its own, a
 * step of one cube, or a picture and loop frame. Each sink answers with an Outcome carrying the
 * verdict, an error text and a listing, so nothing here prints. State that spans composites
 * (claimed names, the cube's plan, the painter's loop) is set up in Begin or Listed, which must
 * therefore come before the first Put, and is closed in End. Outside the header listing, an error
 * that surfaces once the stop flag is set mostly counts as abandoned work, not as a failure.
 */
#include "batch/run/sinks.h"

#include <algorithm>
#include <cstring>

#include "batch/decode/cells.h"
#include "batch/input/paths.h"
#include "batch/input/remote.h"

namespace batch {

namespace {

class Info : public Sink {
public:
    Outcome Put(const Composite& c, const Leaf& leaf, const std::atomic<int>&) override {
        return {Outcome::None, "", leaf.name.label + "\n" + Describe(c.header) + "\n", ""};
    }
};

class Files : public Sink {
public:
    Files(std::shared_ptr<OutputFormat> format, ClaimRules rules, bool ascii_names, bool dry_run)
        : format_(std::move(format)), rules_(std::move(rules)), ascii_names_(ascii_names), dry_run_(dry_run) {}

    Outcome Begin(const std::vector<std::string>& inputs, const Tell&) override {
        // Made here and not in the constructor because the claims need the list of inputs. Taking,
        // Admit and Put dereference it unchecked, so Begin must have run before them.
        claims_ = std::make_unique<Claims>(rules_, *format_, ascii_names_, inputs);
        return Outcome::Nothing();
    }

    void Taking(size_t input) override { claims_->Take(input); }

    bool Admit(Leaf& leaf, Outcome& outcome) override {
        std::string other;
        // The claimed path is stored in the leaf, where Put later finds it. An empty path means
        // the claim was refused, and `other` then names the one it collides with.
        leaf.target = claims_->Claim(leaf.name, leaf.input, other);
        if (leaf.target.empty()) {
            outcome = {Outcome::Failed, "same output as " + other, "", ""};
            return false;
        }
        // Checked only after the claim, since the target's name is not known before. The listing
        // is filled in a dry run alone.
        if (claims_->UpToDate(leaf.target, leaf.name)) {
            outcome = {Outcome::UpToDate, "", dry_run_ ? "skip " + leaf.target + ": up to date\n" : "", ""};
            return false;
        }
        return true;
    }

    Outcome Put(const Composite& c, const Leaf& leaf, const std::atomic<int>& stop) override {
        bool prj = claims_->WantsPrj();
        if (dry_run_)
            return {Outcome::Converted, "",
                    "write " + leaf.target + (prj ? " and .prj" : "") + " from " + leaf.name.label + "\n", ""};
        std::string error;
        // A nonzero errno from the directory check skips the write, so the message names the
        // target with the system's reason.
        if (int err = DirectoryRefuses(leaf.target)) error = leaf.target + ": " + std::strerror(err);
        else error = format_->Write(c, leaf.target, stop);
        // A grid in place gets its small .prj even when a stop came meanwhile,
        // and is counted: the summary tells what was written.
        if (error.empty() && prj) error = WriteWholeFile(PrjPath(leaf.target), PrjText(c.geo->model));
        if (error.empty()) return {};
        // Abandoned at a stop: the older files stay.
        if (stop.load() != 0) return Outcome::Nothing();
        return {Outcome::Failed, error, "", ""};
    }

private:
    std::shared_ptr<OutputFormat> format_;
    ClaimRules rules_;
    bool ascii_names_;
    std::unique_ptr<Claims> claims_;
    bool dry_run_;
};

// Fills one cube in either of two ways: planned from a first look at all composites (Look, then
// Begin), or planned as they are met in a single ordered pass (Seen).
class Cube : public Sink {
public:
    Cube(std::shared_ptr<Stack> stack, bool dry_run, const Georef* grid)
        : stack_(std::move(stack)), dry_run_(dry_run), grid_(grid) {}

    // A look at an archive or a download would read it all once more, and
    // one at a pipe would take its bytes: then the cube is planned from the
    // one pass instead.
    void Listed(const std::vector<std::string>& inputs) override {
        // One such input switches the whole run: 300 plain files and a single URL are all read in
        // order, without a first look.
        in_order_ = std::any_of(inputs.begin(), inputs.end(), [](const std::string& input) {
            return IsUrl(input) || NamedLikeTar(BaseName(input)) || ReadableOnce(input);
        });
        if (in_order_) stack_->PlanAsMet();
    }
    // The exact opposite of ReadsInOrder. Both answers hold only after Listed; before it the
    // default says to look first.
    bool LooksFirst() const override { return !in_order_; }
    bool ReadsInOrder() const override { return in_order_; }
    void Look(const Composite& c, const Leaf& leaf) override {
        stack_->Look(c, leaf.name.label, leaf.input, leaf.ordinal);
    }
    void Seen(const Composite& c, const Leaf& leaf) override { stack_->Met(c, leaf.name.label); }

    Outcome Begin(const std::vector<std::string>&, const Tell&) override {
        std::string error = stack_->Plan(dry_run_, grid_);
        if (error.empty()) return Outcome::Nothing();
        // Remembered so that End closes the stack as abandoned and does not report the same
        // failure twice.
        failed_ = true;
        return {Outcome::Failed, error, "", Printable(stack_->path())};
    }

    Outcome Put(const Composite& c, const Leaf& leaf, const std::atomic<int>& stop) override {
        Check added = stack_->Add(c, leaf.name.label, stop);
        // A step that could not be written is the cube's failure, told and
        // counted once at End; the composites are not to blame.
        if (added.verdict == Verdict::Failed && added.reason.starts_with(stack_->path() + ": "))
            return Outcome::Nothing();
        if (added.verdict != Verdict::Ok)
            return {added.verdict == Verdict::Refused ? Outcome::Refused : Outcome::Failed, added.reason, "", ""};
        // Unlike a finished single file, a step added during a stop is not counted, as End will
        // pass the stop on to Finish for the whole cube.
        if (stop.load() != 0) return Outcome::Nothing();
        return {Outcome::Converted, "",
                dry_run_ ? "stack " + IsoTime(c.header) + " into " + stack_->path() + " from " + leaf.name.label + "\n"
                         : "",
                ""};
    }

    Outcome End(const std::atomic<int>& stop) override {
        // A cube that could not even be made was told at Begin.
        std::string error = stack_->Finish(stop.load() != 0 || failed_);
        if (error.empty() || failed_) return Outcome::Nothing();
        return {Outcome::Failed, error, "", Printable(stack_->path())};
    }

private:
    std::shared_ptr<Stack> stack_;
    bool dry_run_;
    // Not owned: the grid must outlive the call of Begin. Null leaves the choice to the first
    // composite.
    const Georef* grid_;
    bool failed_ = false;
    bool in_order_ = false;
};

// Draws single composites (Put) and time windows (Add) by the same path, Draw; the two differ only
// in how the picture is named.
class Pictures : public SeriesSink {
public:
    explicit Pictures(PictureRun run) : run_(std::move(run)) {}

    Outcome Begin(const std::vector<std::string>&, const Tell& tell) override {
        // Only the address is kept, so the callback must stay alive for as long as Add may be
        // called.
        tell_ = &tell;
        return Outcome::Nothing();
    }

    Outcome Put(const Composite& c, const Leaf& leaf, const std::atomic<int>& stop) override {
        return Draw(c, OutputName(leaf.name.name, ".png", false), leaf.name.label, stop);
    }

    Outcome Add(const Composite& c, const std::string& label, const std::atomic<int>& stop) override {
        // For product RW, sums and the duration text 24h the name is RW-sum24h- followed by the
        // stamp of the valid time and .png; maxima get -max instead, so both kinds can share a
        // directory.
        std::string name = c.header.product + (run_.maximum ? "-max" : "-sum") + run_.duration.text + "-" +
                           Stamp(ValidMinutes(c.header)) + ".png";
        Outcome o = Draw(c, name, label, stop);
        // A window is counted by the sums; only a picture that failed is told here.
        if (o.kind == Outcome::Failed && tell_ != nullptr) (*tell_)(label, o);
        return o;
    }

    Outcome End(const std::atomic<int>& stop) override {
        if (run_.animate.empty() || run_.dry_run) return Outcome::Nothing();
        // The painter is told of a stop too, so it can close the loop; whatever error it then
        // returns is dropped.
        std::string error = run_.painter->Finish(stop.load() != 0);
        if (error.empty() || stop.load() != 0) return Outcome::Nothing();
        return {Outcome::Failed, error, "", Printable(run_.animate)};
    }

private:
    Outcome Draw(const Composite& c, const std::string& name, const std::string& label, const std::atomic<int>& stop) {
        // An empty directory gives ./NAME, so the path always has a directory part.
        std::string path = (run_.dir.empty() ? std::string(".") : run_.dir) + "/" + name;
        if (run_.dry_run) {
            // With both a picture and a loop asked for, the listing has two lines for one
            // composite.
            std::string listing;
            if (run_.quicklook) listing += "picture " + path + " from " + label + "\n";
            if (!run_.animate.empty()) listing += "frame " + IsoTime(c.header) + " into " + run_.animate + " from " + label + "\n";
            return {Outcome::Converted, "", listing, ""};
        }
        std::string error;
        if (run_.quicklook) {
            if (int err = DirectoryRefuses(path)) error = path + ": " + std::strerror(err);
            else error = run_.painter->Quicklook(c, path);
        }
        // A composite whose picture failed gets no frame either, so the first error is the one
        // reported.
        if (error.empty() && !run_.animate.empty()) error = run_.painter->Frame(c, label);
        if (error.empty()) return {};
        if (stop.load() != 0) return Outcome::Nothing();
        return {Outcome::Failed, error, "", ""};
    }

    PictureRun run_;
    const Tell* tell_ = nullptr;
};

}  // namespace

// Returned as a SeriesSink, not a plain Sink, so that the caller can reach Add for the windows.
std::unique_ptr<SeriesSink> PictureSink(PictureRun run) { return std::make_unique<Pictures>(std::move(run)); }

std::unique_ptr<Sink> InfoSink() { return std::make_unique<Info>(); }

std::unique_ptr<Sink> FilesSink(std::shared_ptr<OutputFormat> format, ClaimRules rules, bool ascii_names, bool dry_run) {
    return std::make_unique<Files>(std::move(format), std::move(rules), ascii_names, dry_run);
}

std::unique_ptr<Sink> CubeSink(std::shared_ptr<Stack> stack, bool dry_run, const Georef* grid) {
    return std::make_unique<Cube>(std::move(stack), dry_run, grid);
}

}  // namespace batch
