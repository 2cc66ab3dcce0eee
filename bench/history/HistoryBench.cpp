// The history views' hot paths against the plainest code doing comparable work: laying out a
// 10,000-commit graph of 20 branches with merges against Kahn's topological sort of it; the graph
// viewer scrolled to the middle of that graph drawing its 1280x800 view (the canvas and the legend
// and zoom controls over it, as a scroll or hover repaints them) against filling the same image;
// the history sheet and the graph viewer opened to their first painted screen (the graph on the
// current branch's head, as the program opens it), and one scroll step of the graph, on 100,000
// against 10,000 commits of the same shape; the sheet opened on 100,000
// commits against git drawing the first 60 lines of the same graph; and a million event lines
// against snprintf of a similar line.

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <deque>
#include <map>
#include <random>
#include <unordered_map>

#include "BenchRatio.h"

#include "history/DAGLayout.h"
#include "history/DAGViewer.h"
#include "history/EventText.h"
#include "history/CommitsModalView.h"
#include "history/HistoryRules.h"
#include "project/SongProject.h"

namespace {

using namespace qv;
using E = DAWEvent;

std::string hashOf(long i) {
    char buf[65];
    std::snprintf(buf, sizeof buf, "%064lx", static_cast<unsigned long>(i * 2654435761UL + 17));
    return buf;
}

Commit make(long i, std::vector<CommitID> parents) {
    return Commit{CommitID{hashOf(i)}, std::move(parents), "user",
                  {E::trackVolumeChanged{Uuid{}, (i % 100) / 100.0}}, "edit " + std::to_string(i), Date{double(i)}};
}

// The shape of every history here: n commits on 20 branches; each commit extends a random branch,
// one in ten also merges another branch's head. Parents as commit numbers.
struct Shape {
    std::vector<std::vector<long>> parents;
    std::vector<long> heads; // per branch; branch 0 is "main"
};

Shape shapeOf(long n) {
    std::mt19937 rng(11);
    Shape shape;
    shape.parents.resize(static_cast<std::size_t>(n));
    shape.heads.assign(20, 0);
    for (long i = 1; i < n; ++i) {
        const std::size_t b = rng() % shape.heads.size();
        auto& parents = shape.parents[static_cast<std::size_t>(i)];
        parents.push_back(shape.heads[b]);
        if (rng() % 10 == 0) {
            const std::size_t other = rng() % shape.heads.size();
            if (shape.heads[other] != shape.heads[b]) parents.push_back(shape.heads[other]);
        }
        shape.heads[b] = i;
    }
    return shape;
}

std::string branchName(std::size_t b) { return b == 0 ? "main" : "branch-" + std::to_string(b); }

struct History {
    CommitMap commits;
    BranchMap branches;
    TagMap tags;
};

// One tag in a thousand commits, so "Tagged" lists some.
History historyOf(long n) {
    const Shape shape = shapeOf(n);
    History h;
    h.commits.reserve(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) {
        std::vector<CommitID> parents;
        for (const long p : shape.parents[static_cast<std::size_t>(i)])
            parents.push_back(CommitID{hashOf(p)});
        Commit c = make(i, std::move(parents));
        h.commits.emplace(c.id, std::move(c));
        if (i % 1000 == 999) {
            const std::string name = "v" + std::to_string(i / 1000);
            h.tags[name] = VersionTag{name, CommitID{hashOf(i)}, Date{double(i)}};
        }
    }
    for (std::size_t b = 0; b < shape.heads.size(); ++b)
        h.branches[branchName(b)] = Branch{branchName(b), CommitID{hashOf(shape.heads[b])}, "user"};
    return h;
}

CommitDAG dagOf(long n) {
    History h = historyOf(n);
    CommitDAG dag(std::move(h.commits), std::move(h.branches), {}, "main", std::move(h.tags));
    // The graph builds its indexes on first use; the song project has them once it is open, having
    // computed the state at its head.
    benchmark::DoNotOptimize(dag.ancestorPositions(dag.currentBranch()->headCommitID).size());
    benchmark::DoNotOptimize(dag.stateAt(dag.currentBranch()->headCommitID).tracks.size());
    return dag;
}

const CommitDAG& branchyHistory() {
    static const CommitDAG dag = dagOf(10000);
    return dag;
}

const CommitDAG& historyOfSize(long n) {
    static std::map<long, std::unique_ptr<CommitDAG>> dags;
    auto& dag = dags[n];
    if (!dag) dag = std::make_unique<CommitDAG>(dagOf(n));
    return *dag;
}

SongProject& songOfSize(long n) {
    static std::map<long, std::unique_ptr<SongProject>> songs;
    auto& song = songs[n];
    if (!song) {
        History h = historyOf(n);
        song = SongProject::initLoadedSong(Uuid::random(), UserProfile{"user", {}, {}, {}}, "Bench", Date{0},
                                           std::move(h.commits), std::move(h.branches), {}, "main", std::move(h.tags));
        benchmark::DoNotOptimize(song->dag().ancestorPositions(song->dag().currentBranch()->headCommitID).size());
    }
    return *song;
}

void BM_Layout(benchmark::State& st) {
    const CommitDAG& dag = branchyHistory();
    for (auto _ : st) {
        const DAGLayoutResult result = DAGLayout::layout(dag);
        benchmark::DoNotOptimize(&result.nodes.back());
    }
}
BENCHMARK(BM_Layout)->Unit(benchmark::kMillisecond);

void BM_KahnSort(benchmark::State& st) {
    const CommitMap& commits = branchyHistory().commits();
    for (auto _ : st) {
        std::unordered_map<std::string_view, int> waiting;
        std::unordered_map<std::string_view, std::vector<const Commit*>> children;
        waiting.reserve(commits.size());
        for (const auto& [id, c] : commits) {
            int n = 0;
            for (const auto& p : c.parentIDs)
                if (commits.contains(p)) {
                    ++n;
                    children[p.hash].push_back(&c);
                }
            waiting[id.hash] = n;
        }
        std::deque<const Commit*> ready;
        for (const auto& [id, c] : commits)
            if (waiting[id.hash] == 0) ready.push_back(&c);
        std::vector<const Commit*> order;
        order.reserve(commits.size());
        while (!ready.empty()) {
            const Commit* c = ready.front();
            ready.pop_front();
            order.push_back(c);
            if (const auto it = children.find(c->id.hash); it != children.end())
                for (const Commit* child : it->second)
                    if (--waiting[child->id.hash] == 0) ready.push_back(child);
        }
        benchmark::DoNotOptimize(order.data());
    }
}
BENCHMARK(BM_KahnSort)->Unit(benchmark::kMillisecond);

void BM_Paint(benchmark::State& st) {
    DAGViewer viewer(branchyHistory());
    viewer.setAttribute(Qt::WA_DontShowOnScreen);
    viewer.resize(1280 + viewer.verticalScrollBar()->sizeHint().width(), 800);
    viewer.show();
    QScrollBar* bar = viewer.horizontalScrollBar();
    bar->setValue((bar->minimum() + bar->maximum()) / 2);
    // The canvas and the top bar over it, as a scroll or hover repaints them.
    const QRect view = QRect(QPoint(), viewer.size()).adjusted(0, 0, -viewer.verticalScrollBar()->width(),
                                                               -viewer.horizontalScrollBar()->height());
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : st) {
        viewer.render(&image, QPoint(), QRegion(view));
        benchmark::DoNotOptimize(image.constBits());
    }
    if (viewer.canvas()->lastPaintedNodes() == 0) st.SkipWithError("the viewer drew no commits");
}
BENCHMARK(BM_Paint)->Unit(benchmark::kMillisecond);

void BM_Fill(benchmark::State& st) {
    QImage image(1280, 800, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : st) {
        image.fill(QColor(20, 20, 20));
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_Fill)->Unit(benchmark::kMillisecond);

// Opening the history sheet as the song screen does, to its first painted screen on "Tagged", then
// switching to "All" and painting that.
void BM_SheetOpen(benchmark::State& st) {
    SongProject& song = songOfSize(st.range(0));
    QImage image(640, 720, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : st) {
        CommitsModalView sheet(song, {}, true);
        sheet.setAttribute(Qt::WA_DontShowOnScreen);
        sheet.resize(640, 720);
        sheet.show();
        sheet.render(&image);
        sheet.setFilterOption(CommitFilterOption::all);
        sheet.render(&image);
        benchmark::DoNotOptimize(image.constBits());
        if (sheet.cardCount() == 0) st.SkipWithError("the sheet listed nothing");
    }
}
BENCHMARK(BM_SheetOpen)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The graph sheet's viewer made, shown (which puts the current branch's head in view) and painted
// at 1280x800.
void BM_GraphOpen(benchmark::State& st) {
    const CommitDAG& dag = historyOfSize(st.range(0));
    QImage image(1280, 800, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : st) {
        DAGViewer viewer(dag);
        viewer.setAttribute(Qt::WA_DontShowOnScreen);
        viewer.resize(1280, 800);
        viewer.show();
        viewer.render(&image);
        benchmark::DoNotOptimize(image.constBits());
        if (viewer.canvas()->lastPaintedNodes() == 0) st.SkipWithError("the viewer drew no commits");
        const auto head = nodeOf(viewer.layout(), dag, dag.currentBranch()->headCommitID);
        if (!head || !viewer.canvas()->rect().contains(viewer.nodeCentreInCanvas(*head).toPoint()))
            st.SkipWithError("the viewer did not open on the current branch's head");
    }
}
BENCHMARK(BM_GraphOpen)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One scroll step of the graph in the middle of the history, and the canvas painted again.
void BM_GraphScrollFrame(benchmark::State& st) {
    const CommitDAG& dag = historyOfSize(st.range(0));
    DAGViewer viewer(dag);
    viewer.setAttribute(Qt::WA_DontShowOnScreen);
    viewer.resize(1280, 800);
    viewer.show();
    QScrollBar* bar = viewer.horizontalScrollBar();
    const int middle = (bar->minimum() + bar->maximum()) / 2;
    bar->setValue(middle);
    QImage image(viewer.canvas()->size(), QImage::Format_ARGB32_Premultiplied);
    int step = 0;
    for (auto _ : st) {
        bar->setValue(middle + (step++ % 64) * bar->singleStep());
        viewer.canvas()->render(&image);
        benchmark::DoNotOptimize(image.constBits());
    }
    if (viewer.canvas()->lastPaintedNodes() == 0) st.SkipWithError("the viewer drew no commits");
}
BENCHMARK(BM_GraphScrollFrame)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A git repository of the 100,000-commit shape, made once with fast-import (no files, one commit
// per commit, the same parents and branches).
const QString& gitRepository() {
    static QTemporaryDir dir;
    static const QString path = [] {
        const QString repo = dir.path() + QStringLiteral("/repo");
        const std::string r = repo.toStdString();
        if (std::system(("git init -q -b main '" + r + "'").c_str()) != 0) return QString();
        const Shape shape = shapeOf(100000);
        std::ostringstream stream;
        for (std::size_t i = 0; i < shape.parents.size(); ++i) {
            const std::string message = "edit " + std::to_string(i) + "\n";
            stream << "commit refs/heads/work\nmark :" << i + 1 << "\ncommitter user <user@example.invalid> "
                   << 1700000000 + i << " +0000\ndata " << message.size() << "\n" << message;
            const auto& parents = shape.parents[i];
            for (std::size_t k = 0; k < parents.size(); ++k)
                stream << (k == 0 ? "from :" : "merge :") << parents[k] + 1 << "\n";
            stream << "\n";
        }
        for (std::size_t b = 0; b < shape.heads.size(); ++b)
            stream << "reset refs/heads/" << branchName(b) << "\nfrom :" << shape.heads[b] + 1 << "\n\n";
        const std::string streamFile = r + ".stream";
        std::ofstream(streamFile) << stream.str();
        if (std::system(("git -C '" + r + "' fast-import --quiet < '" + streamFile + "'").c_str()) != 0) return QString();
        return repo;
    }();
    return path;
}

void BM_GitLogGraph(benchmark::State& st) {
    const QString& repo = gitRepository();
    if (repo.isEmpty()) {
        st.SkipWithError("git could not build the repository");
        return;
    }
    const std::string command = "git -C '" + repo.toStdString() + "' log --graph --format=%h -n 60 main";
    for (auto _ : st) {
        FILE* out = popen(command.c_str(), "r");
        char buffer[4096];
        std::size_t lines = 0;
        while (std::fgets(buffer, sizeof buffer, out))
            ++lines;
        if (pclose(out) != 0 || lines < 60) st.SkipWithError("git log failed");
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_GitLogGraph)->Unit(benchmark::kMillisecond);

constexpr int lineCount = 1000000;

void BM_EventLines(benchmark::State& st) {
    const DAWEvent event = E::trackAdded{Uuid{}, Uuid{}, "Bass guitar", 3, 0.8, Date{}, TrackColor::cyan};
    std::string line;
    for (auto _ : st)
        for (int i = 0; i < lineCount; ++i) {
            line.clear();
            appendEventDescription(line, event);
            benchmark::DoNotOptimize(line.data());
        }
}
BENCHMARK(BM_EventLines)->Unit(benchmark::kMillisecond);

void BM_Snprintf(benchmark::State& st) {
    const std::string name = "Bass guitar";
    volatile long long order = 3;
    volatile double volume = 0.8;
    char buf[256];
    for (auto _ : st)
        for (int i = 0; i < lineCount; ++i) {
            std::snprintf(buf, sizeof buf, "Added track '%s' at position %lld with %lld%% volume", name.c_str(),
                          order + 1, static_cast<long long>(volume * 100));
            benchmark::DoNotOptimize(buf);
        }
}
BENCHMARK(BM_Snprintf)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return qv::bench::runWithRatios(argc, argv,
                                    {{"dag_layout_10k_vs_toposort", "BM_Layout", "BM_KahnSort"},
                                     {"dag_paint_10k_vs_fill", "BM_Paint", "BM_Fill"},
                                     {"history_sheet_open_100k_vs_10k", "BM_SheetOpen/100000", "BM_SheetOpen/10000"},
                                     {"graph_open_100k_vs_10k", "BM_GraphOpen/100000", "BM_GraphOpen/10000"},
                                     {"graph_scroll_frame_100k_vs_10k", "BM_GraphScrollFrame/100000",
                                      "BM_GraphScrollFrame/10000"},
                                     {"history_sheet_open_vs_git_log", "BM_SheetOpen/100000", "BM_GitLogGraph"},
                                     {"event_text_vs_snprintf", "BM_EventLines", "BM_Snprintf"}});
}
