// The history views' hot paths against the plainest code doing comparable work: laying out a
// 10,000-commit graph of 20 branches with merges against Kahn's topological sort of it; the graph
// viewer scrolled to the middle of that graph drawing its 1280x800 view (the canvas and the legend
// and zoom controls over it, as a scroll or hover repaints them) against filling the same image;
// the history sheet's
// list of a 100,000-commit history against the ancestry walk alone; and a million event lines
// against snprintf of a similar line.

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

#include <cstdio>
#include <deque>
#include <random>
#include <unordered_map>

#include "BenchRatio.h"

#include "history/DAGLayout.h"
#include "history/DAGViewer.h"
#include "history/EventText.h"
#include "history/HistoryRules.h"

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

// 10,000 commits on 20 branches: each commit extends a random branch; one in ten also merges
// another branch's head.
const CommitDAG& branchyHistory() {
    static const CommitDAG dag = [] {
        std::mt19937 rng(11);
        CommitMap commits;
        std::vector<CommitID> heads(20);
        commits[CommitID{hashOf(0)}] = make(0, {});
        for (auto& h : heads)
            h = CommitID{hashOf(0)};
        for (long i = 1; i < 10000; ++i) {
            const std::size_t b = rng() % heads.size();
            std::vector<CommitID> parents{heads[b]};
            if (rng() % 10 == 0) {
                const std::size_t other = rng() % heads.size();
                if (heads[other] != heads[b]) parents.push_back(heads[other]);
            }
            Commit c = make(i, std::move(parents));
            heads[b] = c.id;
            commits[c.id] = std::move(c);
        }
        BranchMap branches;
        for (std::size_t b = 0; b < heads.size(); ++b) {
            const std::string name = b == 0 ? "main" : "branch-" + std::to_string(b);
            branches[name] = Branch{name, heads[b], "user"};
        }
        return CommitDAG(std::move(commits), std::move(branches), {}, "main", {});
    }();
    return dag;
}

void BM_Layout(benchmark::State& st) {
    const CommitDAG& dag = branchyHistory();
    for (auto _ : st) {
        const DAGLayoutResult result = DAGLayout::layout(dag);
        benchmark::DoNotOptimize(result.nodes.data());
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
    const QScrollArea* scroll = viewer.scrollArea();
    viewer.resize(1280 + scroll->verticalScrollBar()->sizeHint().width(),
                  800 + scroll->horizontalScrollBar()->sizeHint().height());
    viewer.show();
    QScrollBar* bar = scroll->horizontalScrollBar();
    bar->setValue((bar->minimum() + bar->maximum()) / 2);
    const QRect view(scroll->viewport()->mapTo(&viewer, QPoint()), scroll->viewport()->size());
    if (view.size() != QSize(1280, 800)) st.SkipWithError("the view is not 1280x800");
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

const CommitDAG& longHistory() {
    static const CommitDAG dag = [] {
        CommitMap commits;
        for (long i = 0; i < 100000; ++i) {
            Commit c = make(i, i ? std::vector<CommitID>{CommitID{hashOf(i - 1)}} : std::vector<CommitID>{});
            commits[c.id] = std::move(c);
        }
        BranchMap branches{{"main", Branch{"main", CommitID{hashOf(99999)}, "user"}}};
        CommitDAG built(std::move(commits), std::move(branches), {}, "main", {});
        // The graph builds its indexes on first use; neither side should pay for that.
        benchmark::DoNotOptimize(built.topologicalAncestors(built.currentBranch()->headCommitID).size());
        return built;
    }();
    return dag;
}

void BM_HistoryList(benchmark::State& st) {
    const CommitDAG& dag = longHistory();
    benchmark::DoNotOptimize(filteredCommits(dag, CommitFilterOption::all).size()); // warm caches
    for (auto _ : st)
        benchmark::DoNotOptimize(filteredCommits(dag, CommitFilterOption::all).data());
}
BENCHMARK(BM_HistoryList)->Unit(benchmark::kMillisecond);

void BM_AncestryWalk(benchmark::State& st) {
    const CommitDAG& dag = longHistory();
    const CommitID head = dag.currentBranch()->headCommitID;
    benchmark::DoNotOptimize(dag.topologicalAncestors(head).size()); // warm caches
    for (auto _ : st)
        benchmark::DoNotOptimize(dag.topologicalAncestors(head).data());
}
BENCHMARK(BM_AncestryWalk)->Unit(benchmark::kMillisecond);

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
                                     {"history_list_vs_walk", "BM_HistoryList", "BM_AncestryWalk"},
                                     {"event_text_vs_snprintf", "BM_EventLines", "BM_Snprintf"}});
}
