// zemko_trelm_utils.drift.batch.constraints.pindor
//
// Range, a numeric interval that remembers how many observations it
// summarises, and merge_ranges, which fuses a list of ranges whose gaps are
// small against the overall span and can drop ranges holding too few
// observations.
//
// Bounds and counts go through the interpreter's generic arithmetic and
// comparisons, so ints, floats, array-library scalars and mixes all work;
// plain ints and floats are computed natively (num::Value), with identical
// results.
#include "pindor_docs.hpp"
#include "runtime.hpp"

#include <algorithm>
#include <vector>

using namespace rt::literals;
using rt::Args;
using rt::Ref;
namespace num = rt::num;

namespace {

// Fraction of all observations that a merged range must exceed to survive
// merge_ranges(discard=True).
constexpr double discard_fraction = 0.005;

// What the module keeps from its load for merge_ranges' native path.
struct State {
    Ref range_class;      // the class as built, whatever the name is rebound to
    Ref range_namespace;  // a copy of its namespace then
    Ref range_bases;
    // The type version of the class as last found unmodified: an equal
    // version now means nothing changed since.
    unsigned int range_version = 0;
    Ref deepcopy;       // copy.deepcopy as imported
    Ref copy_dispatch;  // copy's and copyreg's tables of copiers by class
    Ref reduce_dispatch;
    Ref numpy;  // numpy as imported, and its ceil
    Ref ceil;
    auto refs() {
        return std::tie(range_class, range_namespace, range_bases, deepcopy, copy_dispatch, reduce_dispatch, numpy,
                        ceil);
    }
};

// Whether Range is still the class the module built. The interpreter
// changes a class's version on every change to it, and deepcopy's first copy
// of a range makes one: it caches the (empty) list of slot names on the
// class. Any other change to the namespace or the bases counts.
bool range_class_unmodified(State& state) {
    auto* type = reinterpret_cast<PyTypeObject*>(state.range_class.get());
    if (type->tp_version_tag == state.range_version && state.range_version != 0) return true;
    if (type->tp_bases != state.range_bases.get()) return false;
    Ref now = Ref::steal(PyType_GetDict(type));
    PyObject* saved = state.range_namespace.get();
    Py_ssize_t extra = 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(now.get(), &pos, &key, &value)) {
        if (PyUnicode_CheckExact(key) && PyUnicode_Compare(key, "__slotnames__"_id) == 0) {
            if (!PyList_CheckExact(value) || PyList_GET_SIZE(value) != 0) return false;
            ++extra;
            continue;
        }
        PyObject* before = PyDict_GetItemWithError(saved, key);  // borrowed; the keys are str
        if (before != value) {
            PyErr_Clear();
            return false;
        }
    }
    if (PyDict_GET_SIZE(now.get()) - extra != PyDict_GET_SIZE(saved)) return false;
    state.range_version = PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
    return state.range_version != 0;
}

// ---- Range ----------------------------------------------------------------
//
// Each operation is the Python it replaces: attributes are read and written
// through the generic attribute protocol (so subclasses, properties and
// reassigned attributes behave as in Python, and an instance never grows a
// materialised __dict__), and arithmetic goes through num::Value, which
// computes plain int and float operands natively.

Ref range_init(const Args& a) {
    PyObject* self = a["self"_id];
    PyObject* bounds = a["bounds"_id];
    rt::setattr(self, "min"_id, rt::item(bounds, 0));
    rt::setattr(self, "max"_id, rt::item(bounds, 1));
    rt::setattr(self, "count"_id, a["count"_id]);
    return rt::none();
}

// self.min - threshold <= value <= self.max + threshold, a chained
// comparison: a false lower test is returned as it is (an array scalar stays
// one) and the upper end is then never computed.
Ref range_has(const Args& a) {
    PyObject* self = a["self"_id];
    num::Value value = a["value"_id];
    num::Value threshold = a["threshold"_id];
    num::Value min = rt::getattr(self, "min"_id);
    num::Value low = num::subtract(min, threshold);
    Ref lower_test = num::compare(low, value, Py_LE);
    if (!rt::truthy(lower_test)) return lower_test;
    num::Value max = rt::getattr(self, "max"_id);
    num::Value high = num::add(max, threshold);
    return num::compare(value, high, Py_LE);
}

Ref range_is_close_to(const Args& a) {
    PyObject* self = a["self"_id];
    PyObject* other = a["another_range"_id];
    num::Value threshold = a["threshold"_id];
    {
        num::Value own_min = rt::getattr(self, "min"_id);
        num::Value other_max = rt::getattr(other, "max"_id);
        num::Value shifted = num::add(other_max, threshold);
        if (num::compare_true(own_min, shifted, Py_GT)) return rt::boolean(false);
    }
    num::Value own_max = rt::getattr(self, "max"_id);
    num::Value shifted = num::add(own_max, threshold);
    num::Value other_min = rt::getattr(other, "min"_id);
    return rt::boolean(!num::compare_true(shifted, other_min, Py_LT));
}

// Widens self to cover `another_range` and adds its count; on ties self
// keeps its own bound. Steps already taken stay taken if a later one fails.
Ref range_merge(const Args& a) {
    PyObject* self = a["self"_id];
    PyObject* other = a["another_range"_id];
    // Storing a bound back into a range of the unmodified class runs no
    // code and changes nothing, so it is left out.
    State& state = a.state<State>();
    bool plain_self =
        Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(state.range_class.get()) && range_class_unmodified(state);
    {
        Ref other_min = rt::getattr(other, "min"_id);
        Ref own_min = rt::getattr(self, "min"_id);
        bool lower = num::compare_true(other_min, own_min, Py_LT);
        if (lower || !plain_self) rt::setattr(self, "min"_id, lower ? other_min : own_min);
    }
    {
        Ref other_max = rt::getattr(other, "max"_id);
        Ref own_max = rt::getattr(self, "max"_id);
        bool higher = num::compare_true(other_max, own_max, Py_GT);
        if (higher || !plain_self) rt::setattr(self, "max"_id, higher ? other_max : own_max);
    }
    num::Value own_count = rt::getattr(self, "count"_id);
    num::Value other_count = rt::getattr(other, "count"_id);
    rt::setattr(self, "count"_id, num::add(own_count, other_count).take());
    return Ref::borrow(self);
}

Ref range_to_json(const Args& a) {
    PyObject* self = a["self"_id];
    Ref primitive = a.global("get_primitive_value"_id);
    Ref low = rt::call(primitive, rt::getattr(self, "min"_id));
    Ref high = rt::call(primitive, rt::getattr(self, "max"_id));
    Ref count = rt::getattr(self, "count"_id);
    return rt::dict({{"min"_id, low}, {"max"_id, high}, {"count"_id, count}});
}

// The text form goes through the object's own to_json, so a subclass that
// redefines to_json changes it too.
Ref range_str(const Args& a) { return rt::to_str(rt::call_method(a["self"_id], "to_json"_id)); }

// ---- merge_ranges -----------------------------------------------------------

// min(r.<name> for r in ranges) (op Py_LT) or max(...) (op Py_GT), with
// every bound read before any is compared; as the interpreter's min() and
// max() do, the first of equal extremes wins.
Ref extreme(PyObject* ranges, PyObject* name, int op) {
    Py_ssize_t size = PyTuple_GET_SIZE(ranges);
    std::vector<Ref> bounds;
    bounds.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) bounds.push_back(rt::getattr(PyTuple_GET_ITEM(ranges, i), name));
    if (bounds.empty()) {
        rt::raise(PyExc_ValueError,
                  op == Py_LT ? "min() iterable argument is empty" : "max() iterable argument is empty");
    }
    Ref best = bounds[0];
    for (std::size_t i = 1; i < bounds.size(); ++i) {
        if (num::compare_true(bounds[i], best, op)) best = bounds[i];
    }
    return best;
}

// sorted(ranges, key=lambda r: r.min): each `min` is read once, in input
// order. When every key is a plain number and none is NaN the keys are
// totally ordered, and any stable sort gives list.sort's order, so they are
// sorted natively; otherwise list.sort compares the keys, which decides
// (and raises) exactly as Python's sort does.
Ref sorted_by_min(PyObject* ranges) {
    Py_ssize_t size = PyTuple_GET_SIZE(ranges);
    std::vector<Ref> keys;
    keys.reserve(static_cast<std::size_t>(size));
    std::vector<std::pair<num::Number, Py_ssize_t>> plain;
    plain.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        keys.push_back(rt::getattr(PyTuple_GET_ITEM(ranges, i), "min"_id));
        num::Number key;
        if (plain.size() == static_cast<std::size_t>(i) && num::read(keys.back(), key) &&
            !std::isnan(key.as_double())) {
            plain.emplace_back(key, i);
        }
    }
    Ref result = rt::steal_checked(PyList_New(size));
    if (plain.size() == static_cast<std::size_t>(size)) {
        std::stable_sort(plain.begin(), plain.end(),
                         [](const auto& x, const auto& y) { return num::compare(x.first, y.first, Py_LT); });
        for (Py_ssize_t k = 0; k < size; ++k) {
            PyList_SET_ITEM(result.get(), k, Py_NewRef(PyTuple_GET_ITEM(ranges, plain[k].second)));
        }
        return result;
    }
    // (key, range) pairs sorted by their first item: the same comparisons as
    // sorting the ranges with the key function.
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyList_SET_ITEM(result.get(), i, rt::tuple(keys[i], PyTuple_GET_ITEM(ranges, i)).release());
    }
    Ref by_key = rt::call(rt::import_from("operator", "itemgetter"), rt::integer(0));
    rt::call_kw(rt::getattr(result, "sort"_id), {}, {{"key"_id, by_key}});
    // list.sort refuses a list changed while it sorts, so `result` holds the
    // same `size` pairs; the keys and ranges stay alive in `keys` and
    // `ranges`, so dropping a pair runs no code.
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* pair = PyList_GET_ITEM(result.get(), i);
        PyList_SET_ITEM(result.get(), i, Py_NewRef(PyTuple_GET_ITEM(pair, 1)));
        Py_DECREF(pair);
    }
    return result;
}

// One input range as read once by the native path.
struct Plain {
    PyObject* range;
    Ref min, max, count;
    num::Number low, high, observations;
};

// The truth of a bool, None or exact int, which no code decides.
bool plain_truth(PyObject* obj, bool& truth) {
    if (obj == Py_True || obj == Py_False || obj == Py_None || PyLong_CheckExact(obj)) {
        truth = PyObject_IsTrue(obj) == 1;
        return true;
    }
    return false;
}

// Whether a range's instance attributes are min, max and count alone (read
// before): anything more could shadow its operations or run code when it is
// deep-copied. The interpreter visits a range's attribute values one by one
// while they are stored inline, and their dict once it has one.
bool holds_only_its_bounds_and_count(PyObject* range) {
    struct Seen {
        Py_ssize_t values = 0;
        PyObject* last = nullptr;
    } seen;
    PyObject_VisitManagedDict(
        range,
        [](PyObject* value, void* arg) {
            auto* s = static_cast<Seen*>(arg);
            ++s->values;
            s->last = value;
            return 0;
        },
        &seen);
    if (seen.values == 1 && PyDict_CheckExact(seen.last)) return PyDict_GET_SIZE(seen.last) == 3;
    return seen.values == 3;
}

// Reads each range's min, max and count once, when every element is an exact
// Range of the unmodified class holding plain ints and floats (no NaN lower
// bound, so the bounds sort totally). Then no attribute access, comparison,
// addition or sort step can run code, and merging natively is unobservable.
// False (with nothing raised) sends the call the generic way.
bool read_plain(PyObject* items, State& state, std::vector<Plain>& out) {
    auto* type = reinterpret_cast<PyTypeObject*>(state.range_class.get());
    if (!range_class_unmodified(state)) return false;
    // deepcopy copies a Range through object's reduction unless a copier
    // was registered for the class.
    for (PyObject* table : {state.copy_dispatch.get(), state.reduce_dispatch.get()}) {
        if (!PyDict_CheckExact(table) || PyDict_Contains(table, state.range_class.get()) != 0) {
            PyErr_Clear();
            return false;
        }
    }
    Py_ssize_t size = PyTuple_GET_SIZE(items);
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* range = PyTuple_GET_ITEM(items, i);
        if (Py_TYPE(range) != type) return false;
        Plain p{range, {}, {}, {}, {}, {}, {}};
        // With the class unmodified these reads are plain instance lookups:
        // a failure (an attribute deleted) runs nothing and leaves the
        // reporting to the generic way.
        p.min = Ref::steal(PyObject_GetAttr(range, "min"_id));
        if (p.min) p.max = Ref::steal(PyObject_GetAttr(range, "max"_id));
        if (p.max) p.count = Ref::steal(PyObject_GetAttr(range, "count"_id));
        if (!p.count) {
            PyErr_Clear();
            return false;
        }
        if (!num::read(p.min, p.low) || std::isnan(p.low.as_double()) || !num::read(p.max, p.high) ||
            !num::read(p.count, p.observations) || !holds_only_its_bounds_and_count(range)) {
            return false;
        }
        out.push_back(std::move(p));
    }
    return true;
}

// A result range being built: the deep copy of its first input range, and
// the bounds and count that the merges into it have reached.
class Head {
public:
    Head(Ref copy, const Plain& first)
        : copy_(std::move(copy)),
          max_(first.max.get()),
          low_(first.low),
          high_(first.high),
          count_(first.observations) {}

    // result[-1].is_close_to(interval, threshold). The head's min is its
    // first range's, the least of its group, since the ranges come sorted.
    bool is_close_to(const Plain& interval, num::Number threshold) const {
        if (num::compare(low_, num::add(interval.high, threshold), Py_GT)) return false;
        return !num::compare(num::add(high_, threshold), interval.low, Py_LT);
    }

    // result[-1].merge(interval): min stays (sorted), max takes the larger
    // (own on a tie), count adds up.
    void merge(const Plain& interval) {
        if (num::compare(interval.high, high_, Py_GT)) {
            max_ = interval.max.get();
            high_ = interval.high;
        }
        merged_ = true;
        if (!big_count_) {
            num::Number sum = count_;
            if (num::accumulate(sum, interval.observations)) {
                count_ = sum;
                return;
            }
            big_count_ = num::to_object(count_);
        }
        big_count_ = rt::add(big_count_, interval.count);
    }

    // Writes what the merges changed, once.
    void write() {
        if (!merged_) return;
        rt::setattr(copy_, "max"_id, max_);
        rt::setattr(copy_, "count"_id, count());
    }

    Ref count() const { return big_count_ ? big_count_ : num::to_object(count_); }
    // count > limit, decided natively while both are plain.
    bool holds_more_than(PyObject* limit) const {
        num::Number bound;
        if (!big_count_ && num::read(limit, bound)) return num::compare(count_, bound, Py_GT);
        return num::compare_true(count(), limit, Py_GT);
    }
    const Ref& copy() const { return copy_; }

private:
    Ref copy_;
    PyObject* max_;  // owned by the input's Plain
    num::Number low_, high_, count_;
    Ref big_count_;  // the count once two ints outgrow 64 bits
    bool merged_ = false;
};

// merge_ranges over ranges read once (read_plain): the same steps as the
// generic way, with every bound and count compared and added natively, each
// result range written once when its merging ends, and deepcopy called for
// each result head as written.
Ref merge_plain(const Args& a, const State& state, std::vector<Plain>& plain, PyObject* buffer, bool is_integer,
                PyObject* discard) {
    const Plain* lowest = &plain[0];
    const Plain* highest = &plain[0];
    for (const Plain& p : plain) {
        if (num::compare(p.low, lowest->low, Py_LT)) lowest = &p;
        if (num::compare(p.high, highest->high, Py_GT)) highest = &p;
    }
    // Plain operands: neither operation can run code.
    Ref threshold = rt::multiply(buffer, rt::subtract(highest->max, lowest->min));
    if (is_integer) {
        Ref ceiling = rt::call(state.ceil, threshold);
        threshold = rt::steal_checked(PyNumber_Long(ceiling));
    }
    num::Number limit_threshold;
    if (!num::read(threshold, limit_threshold)) return {};

    std::vector<const Plain*> order;
    order.reserve(plain.size());
    for (const Plain& p : plain) order.push_back(&p);
    std::stable_sort(order.begin(), order.end(),
                     [](const Plain* x, const Plain* y) { return num::compare(x->low, y->low, Py_LT); });

    std::vector<Head> heads;
    for (const Plain* interval : order) {
        if (!heads.empty() && heads.back().is_close_to(*interval, limit_threshold)) {
            heads.back().merge(*interval);
            continue;
        }
        if (!heads.empty()) heads.back().write();
        heads.emplace_back(rt::call(state.deepcopy, interval->range), *interval);
    }
    heads.back().write();

    Ref result = rt::steal_checked(PyList_New(0));
    if (!rt::truthy(discard)) {
        for (const Head& head : heads) rt::append(result, head.copy());
        return result;
    }
    Ref counts = rt::steal_checked(PyList_New(0));
    for (const Plain& p : plain) rt::append(counts, p.count);
    Ref global_count = rt::call(a.global("sum"_id), counts);
    Ref limit = rt::multiply(rt::floating(discard_fraction), global_count);
    for (const Head& head : heads) {
        if (head.holds_more_than(limit)) rt::append(result, head.copy());
    }
    return result;
}

Ref merge_ranges(const Args& a) {
    PyObject* ranges = a["ranges"_id];
    PyObject* buffer = a["buffer"_id];
    PyObject* discard = a["discard"_id];
    PyObject* is_integer = a["is_integer"_id];

    if (rt::length(ranges) == 0) return Ref::borrow(ranges);
    // A private snapshot: callbacks cannot change it under us.
    Ref items = rt::steal_checked(PySequence_Tuple(ranges));

    {
        State& state = a.state<State>();
        std::vector<Plain> plain;
        num::Number plain_buffer;
        bool integer = false;
        if (num::read(buffer, plain_buffer) && plain_truth(is_integer, integer) &&
            a.global("deepcopy"_id).get() == state.deepcopy.get() &&
            (!integer || (a.global("np"_id).get() == state.numpy.get() &&
                          rt::getattr(state.numpy, "ceil"_id).get() == state.ceil.get())) &&
            read_plain(items, state, plain)) {
            if (Ref merged = merge_plain(a, state, plain, buffer, integer, discard)) return merged;
        }
    }

    Ref global_min = extreme(items, "min"_id, Py_LT);
    Ref global_max = extreme(items, "max"_id, Py_GT);

    Ref threshold = rt::multiply(buffer, rt::subtract(global_max, global_min));
    if (rt::truthy(is_integer)) {
        Ref np = a.global("np"_id);
        Ref ceiling = rt::call(rt::getattr(np, "ceil"_id), threshold);
        threshold = rt::steal_checked(PyNumber_Long(ceiling));
    }

    // `result` and `ranges_copy` are lists that callbacks can reach (through
    // gc.get_referrers) and change, as they could in Python: every element
    // is held by a reference of our own while code may run, and the sizes are
    // read afresh.
    Ref result = rt::steal_checked(PyList_New(0));
    Ref ranges_copy = sorted_by_min(items);
    Ref deepcopy;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(ranges_copy.get()); ++k) {
        Ref interval = Ref::borrow(PyList_GET_ITEM(ranges_copy.get(), k));
        // Closeness is tested against the last merged range as it stands, so
        // a chain of near neighbours fuses into one range.
        Py_ssize_t merged = PyList_GET_SIZE(result.get());
        if (merged > 0) {
            Ref last = Ref::borrow(PyList_GET_ITEM(result.get(), merged - 1));
            if (rt::truthy(rt::call_method(last, "is_close_to"_id, interval, threshold))) {
                rt::call_method(last, "merge"_id, interval);
                continue;
            }
        }
        if (!deepcopy) deepcopy = a.global("deepcopy"_id);
        rt::append(result, rt::call(deepcopy, interval));
    }

    if (!rt::truthy(discard)) return result;

    Py_ssize_t size = PyTuple_GET_SIZE(items.get());
    // Appended one by one: a list with empty slots must never be seen by the
    // `count` lookups, which can reach it through gc.get_referrers.
    Ref counts = rt::steal_checked(PyList_New(0));
    for (Py_ssize_t i = 0; i < size; ++i) rt::append(counts, rt::getattr(PyTuple_GET_ITEM(items.get(), i), "count"_id));
    Ref global_count = rt::call(a.global("sum"_id), counts);
    Ref limit = rt::multiply(rt::floating(discard_fraction), global_count);
    Ref kept = rt::steal_checked(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(result.get()); ++i) {
        Ref range = Ref::borrow(PyList_GET_ITEM(result.get(), i));
        if (num::compare_true(rt::getattr(range, "count"_id), limit, Py_GT)) rt::append(kept, range);
    }
    return kept;
}

// ---- the module -------------------------------------------------------------

void load(rt::Module& m, State& state) {
    m.import_from("copy", "deepcopy");
    m.import("numpy", "np");
    m.import_from("zemko_trelm_utils.drift.batch.util.constraint_utils", "get_primitive_value");
    state.deepcopy = m.get("deepcopy"_id);
    state.copy_dispatch = rt::import_from("copy", "_deepcopy_dispatch");
    state.reduce_dispatch = rt::import_from("copyreg", "dispatch_table");
    state.numpy = m.get("np"_id);
    state.ceil = rt::getattr(state.numpy, "ceil"_id);

    state.range_class =
        m.cls("Range")
            .method({.name = "__init__", .params = {{"self"}, {"bounds"}, {"count"}}, .impl = range_init})
            .method({.name = "has", .params = {{"self"}, {"value"}, {"threshold", 1}}, .impl = range_has})
            .method({.name = "is_close_to",
                     .params = {{"self"}, {"another_range"}, {"threshold", 1}},
                     .impl = range_is_close_to})
            .method({.name = "merge", .params = {{"self"}, {"another_range"}}, .impl = range_merge})
            .method({.name = "to_json", .params = {{"self"}}, .impl = range_to_json})
            .method({.name = "__str__", .params = {{"self"}}, .impl = range_str})
            .method({.name = "__repr__", .params = {{"self"}}, .impl = range_str})
            .build();
    auto* range_type = reinterpret_cast<PyTypeObject*>(state.range_class.get());
    state.range_namespace = rt::steal_checked(PyDict_Copy(Ref::steal(PyType_GetDict(range_type)).get()));
    state.range_bases = Ref::borrow(range_type->tp_bases);

    m.function({.name = "merge_ranges",
                .params = {{"ranges"}, {"buffer", 0.1}, {"discard", false}, {"is_integer", false}},
                .impl = merge_ranges});
}

}  // namespace

RT_MODULE(pindor, "zemko_trelm_utils.drift.batch.constraints.pindor", pindor_docs::docs, load)
