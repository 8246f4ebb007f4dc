/*
 * Maps signal names to pairs of closures that hide what kind of line stands behind a name: one
 * puts the line into a trace, the other feeds its changes to a sink. The add overloads build the
 * pair for timed, plain and DMA lines; record and watch find the entry and run one closure. The
 * closures refer to lines they do not own, so a line must live as long as its entry is used.
 */
#include "machine/probes.h"

#include <cctype>

namespace vboard {

std::string Probes::name_of(const std::string &signal_name) {
  std::string out;
  for (char c : signal_name) {
    // tolower is defined only for unsigned char values and EOF, so a char that may be negative is
    // cast first.
    out += c == '.' ? '_' : char(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

void Probes::add(const std::string &name, TimedLine &line, std::vector<TimedLine *> routed) {
  auto demand = [&line, routed = std::move(routed)] {
    line.demand();
    for (TimedLine *r : routed) {
      r->demand();
    }
  };
  entries_.push_back({name,
                      [&line, demand](Trace &trace, const std::string &as) {
                        demand();
                        trace.add(as, line);
                      },
                      [this, &line, demand](Sink sink) {
                        // The sink gets the present level before it is moved into the connection,
                        // as a moved-from function cannot be relied on.
                        demand();
                        sink(line.level(), sched_.now());
                        line.connect([sink = std::move(sink)](const Edge *edges, size_t count) {
                          for (size_t i = 0; i < count; ++i) {
                            sink(edges[i].level, edges[i].when);
                          }
                        });
                      }});
}

void Probes::add(const std::string &name, Line &line) {
  entries_.push_back({name, [&line](Trace &trace, const std::string &as) { trace.add(as, line); },
                      [this, &line](Sink sink) {
                        line.connect(
                            [this, sink = std::move(sink)](bool level) { sink(level, sched_.now()); });
                      }});
}

void Probes::add(const std::string &name, DmaLine &line, bool burst) {
  // The unary plus turns each lambda into a plain function pointer, giving both branches one type.
  auto bit =
      burst ? +[](const DmaRequest &r) { return r.burst; } : +[](const DmaRequest &r) { return r.single; };
  entries_.push_back(
      {name, [&line, bit](Trace &trace, const std::string &as) { trace.add<DmaRequest>(as, line, bit); },
       [this, &line, bit](Sink sink) {
         line.connect(
             [this, sink = std::move(sink), bit](const DmaRequest &r) { sink(bit(r), sched_.now()); });
       }});
}

// The first match wins: with a name registered twice, names() lists both but only the earlier is
// reached.
const Probes::Entry *Probes::find(const std::string &name) const {
  for (const Entry &e : entries_) {
    if (e.name == name) {
      return &e;
    }
  }
  return nullptr;
}

bool Probes::record(const std::string &name, const std::string &trace_name, Trace &trace) const {
  const Entry *e = find(name);
  if (e == nullptr) {
    return false;
  }
  e->record(trace, trace_name);
  return true;
}

bool Probes::watch(const std::string &name, Sink sink) const {
  const Entry *e = find(name);
  if (e == nullptr) {
    return false;
  }
  e->watch(std::move(sink));
  return true;
}

std::vector<std::string> Probes::names() const {
  std::vector<std::string> names;
  for (const Entry &e : entries_) {
    names.push_back(e.name);
  }
  return names;
}

} // namespace vboard
