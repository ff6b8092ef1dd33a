// Steps of the randomised truth test: what each one does, how a sequence is written out (and
// read back for a replay), and the seeded generator.
#pragma once

#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <optional>
#include <random>
#include <vector>

namespace kiv::test::truth {

enum class Op {
  // the user's operations
  connect,
  disconnect,
  server,
  method,
  killSwitchOn,
  killSwitchOff,
  routing,
  focus,
  // faults, and their ends
  guardKill,
  guardRestart,
  guardPause,
  guardResume,
  engineCrash,
  engineStall,
  apiHang,
  slowStart,
  panelDown,
  panelUp,
  heal,  // every fault ends: guard resumed or reinstalled, hooks cleared, panel up
};

inline constexpr const char* kOpNames[] = {
    "connect",   "disconnect",   "server",      "method",      "killSwitchOn", "killSwitchOff", "routing",
    "focus",     "guardKill",    "guardRestart", "guardPause", "guardResume",  "engineCrash",   "engineStall",
    "apiHang",   "slowStart",    "panelDown",   "panelUp",     "heal"};
inline constexpr int kOpCount = static_cast<int>(Op::heal) + 1;
inline constexpr int kUserOpCount = static_cast<int>(Op::focus) + 1;

inline bool takesArg(Op op) { return op == Op::server || op == Op::method || op == Op::routing; }

struct Step {
  Op op = Op::connect;
  int arg = 0;    // server index, method index, routing switch
  int gap = -1;   // <0: wait until settled; else the next step starts this many ms later, unsettled
  bool operator==(const Step&) const = default;
};

// "server(3)", "disconnect+200" (the next step 200 ms later, without waiting to settle).
inline QString describe(const Step& s) {
  QString text = QString::fromLatin1(kOpNames[static_cast<int>(s.op)]);
  if (takesArg(s.op)) text += QStringLiteral("(%1)").arg(s.arg);
  if (s.gap >= 0) text += QStringLiteral("+%1").arg(s.gap);
  return text;
}

inline QString describe(const std::vector<Step>& steps) {
  QStringList out;
  for (const auto& s : steps) out << describe(s);
  return out.join(QLatin1Char(' '));
}

// The inverse of describe(); nothing when a word is not a step.
inline std::optional<std::vector<Step>> parse(const QString& text, QString* error = nullptr) {
  static const QRegularExpression word(QStringLiteral("^([A-Za-z]+)(?:\\((\\d{1,3})\\))?(?:\\+(\\d{1,5}))?$"));
  std::vector<Step> out;
  for (const QString& w : text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)) {
    const auto m = word.match(w);
    int op = -1;
    if (m.hasMatch())
      for (int i = 0; i < kOpCount; ++i)
        if (m.captured(1) == QLatin1String(kOpNames[i])) op = i;
    if (op < 0) {
      if (error) *error = QStringLiteral("not a step: \"%1\"").arg(w);
      return std::nullopt;
    }
    Step s{static_cast<Op>(op), m.captured(2).toInt(), m.captured(3).isEmpty() ? -1 : m.captured(3).toInt()};
    out.push_back(s);
  }
  return out;
}

inline std::vector<Step> generate(quint32 seed, int count) {
  std::mt19937 rng(seed);
  // User operations are common, faults rarer; a fault's end is likelier than its start.
  static const std::vector<std::pair<Op, int>> weights = {
      {Op::connect, 8},      {Op::disconnect, 6},  {Op::server, 4},       {Op::method, 3},      {Op::killSwitchOn, 3},
      {Op::killSwitchOff, 3}, {Op::routing, 2},    {Op::focus, 2},        {Op::guardKill, 1},   {Op::guardRestart, 1},
      {Op::guardPause, 2},   {Op::guardResume, 2}, {Op::engineCrash, 2},  {Op::engineStall, 1}, {Op::apiHang, 1},
      {Op::slowStart, 1},    {Op::panelDown, 1},   {Op::panelUp, 1},      {Op::heal, 2}};
  int total = 0;
  for (const auto& w : weights) total += w.second;
  std::vector<Step> out;
  for (int i = 0; i < count; ++i) {
    int pick = std::uniform_int_distribution<int>(0, total - 1)(rng);
    Op op = Op::connect;
    for (const auto& w : weights) {
      if (pick < w.second) {
        op = w.first;
        break;
      }
      pick -= w.second;
    }
    const int arg = std::uniform_int_distribution<int>(0, 7)(rng);
    // Two steps in five overlap the next: it lands while this one is still under way, at a
    // delay spread over a connect's, a stop's and a switch's course.
    const bool overlap = std::uniform_int_distribution<int>(0, 4)(rng) < 2;
    const int gap = std::uniform_int_distribution<int>(0, 16)(rng) * 50;
    out.push_back(Step{op, takesArg(op) ? arg : 0, overlap ? gap : -1});
  }
  return out;
}

}  // namespace kiv::test::truth
