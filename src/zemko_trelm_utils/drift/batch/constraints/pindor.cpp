// zemko_trelm_utils.drift.batch.constraints.pindor
//
// Range, a numeric interval that remembers how many observations it
// summarises, and merge_ranges, which fuses a list of ranges whose gaps are
// small against the overall span and can drop ranges holding too few
// observations.
//
// Bounds and counts go through the interpreter's generic arithmetic and
// comparisons, so ints, floats, array-library scalars and mixes all work;
// exact ints and floats take a native path with identical results.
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

// ---- Range ----------------------------------------------------------------

Ref range_init(const Args& a) {
    PyObject* self = a["self"_id];
    PyObject* bounds = a["bounds"_id];
    rt::setattr(self, "min"_id, rt::item(bounds, 0));
    rt::setattr(self, "max"_id, rt::item(bounds, 1));
    rt::setattr(self, "count"_id, a["count"_id]);
    return rt::none();
}

// The attributes that Range's operations read and write. For plain ranges
// (no class attribute or custom attribute protocol in the way) they are
// used straight from the instance dict.
rt::InstanceAttributes* range_attributes = nullptr;

// Plain-number bounds (and count) of a plain range, read from its dict; false
// when anything is missing or not a plain number, and the caller then takes
// the generic path, which raises what Python would.
struct PlainRange {
    Ref dict;
    PyObject* min = nullptr;
    PyObject* max = nullptr;
    num::Number low{}, high{};

    bool read(PyObject* range) {
        dict = range_attributes->dict_of(range);
        if (!dict) return false;
        min = rt::stored(dict, "min"_id);
        max = rt::stored(dict, "max"_id);
        return min != nullptr && max != nullptr && num::read(min, low) && num::read(max, high);
    }
};

// min - threshold <= value <= max + threshold, evaluated as Python's chained
// comparison: a false lower test is returned as it is (an array scalar stays
// one) and the upper end is then never computed.
Ref range_has(const Args& a) {
    PyObject* self = a["self"_id];
    PyObject* value = a["value"_id];
    PyObject* threshold = a["threshold"_id];
    PlainRange range;
    num::Number v, t;
    if (num::read(value, v) && num::read(threshold, t) && range.read(self)) {
        return rt::boolean(num::compare(num::subtract(range.low, t), v, Py_LE) &&
                           num::compare(v, num::add(range.high, t), Py_LE));
    }
    Ref lower_test = rt::compare(rt::subtract(rt::getattr(self, "min"_id), threshold), value, Py_LE);
    if (!rt::truthy(lower_test)) return lower_test;
    Ref upper = rt::add(rt::getattr(self, "max"_id), threshold);
    return rt::compare(value, upper, Py_LE);
}

Ref range_is_close_to(const Args& a) {
    PyObject* self = a["self"_id];
    PyObject* other = a["another_range"_id];
    PyObject* threshold = a["threshold"_id];
    PlainRange own, another;
    num::Number t;
    if (num::read(threshold, t) && own.read(self) && another.read(other)) {
        return rt::boolean(!num::compare(own.low, num::add(another.high, t), Py_GT) &&
                           !num::compare(num::add(own.high, t), another.low, Py_LT));
    }
    {
        Ref own_min = rt::getattr(self, "min"_id);
        Ref shifted = rt::add(rt::getattr(other, "max"_id), threshold);
        if (rt::compare_true(own_min, shifted, Py_GT)) return rt::boolean(false);
    }
    Ref shifted = rt::add(rt::getattr(self, "max"_id), threshold);
    if (rt::compare_true(shifted, rt::getattr(other, "min"_id), Py_LT)) return rt::boolean(false);
    return rt::boolean(true);
}

// Widens self to cover `another_range` and adds its count; on ties self
// keeps its own bound. Steps already taken stay taken if a later one fails.
Ref range_merge(const Args& a) {
    PyObject* self = a["self"_id];
    PyObject* other = a["another_range"_id];
    PlainRange own, another;
    if (own.read(self) && another.read(other)) {
        PyObject* own_count = rt::stored(own.dict, "count"_id);
        PyObject* other_count = rt::stored(another.dict, "count"_id);
        num::Number c1, c2;
        if (own_count != nullptr && other_count != nullptr && num::read(own_count, c1) && num::read(other_count, c2)) {
            // Everything is a plain number: no user code runs, so the dict
            // read above is still the object's own.
            Ref total = rt::add(own_count, other_count);
            rt::set_item(own.dict, "min"_id, num::compare(another.low, own.low, Py_LT) ? another.min : own.min);
            rt::set_item(own.dict, "max"_id, num::compare(another.high, own.high, Py_GT) ? another.max : own.max);
            rt::set_item(own.dict, "count"_id, total);
            return Ref::borrow(self);
        }
    }
    {
        Ref other_min = rt::getattr(other, "min"_id);
        Ref own_min = rt::getattr(self, "min"_id);
        bool lower = rt::compare_true(other_min, own_min, Py_LT);
        rt::setattr(self, "min"_id, lower ? other_min : own_min);
    }
    {
        Ref other_max = rt::getattr(other, "max"_id);
        Ref own_max = rt::getattr(self, "max"_id);
        bool higher = rt::compare_true(other_max, own_max, Py_GT);
        rt::setattr(self, "max"_id, higher ? other_max : own_max);
    }
    Ref own_count = rt::getattr(self, "count"_id);
    Ref total = rt::add(own_count, rt::getattr(other, "count"_id));
    rt::setattr(self, "count"_id, total);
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

// What copy.deepcopy is made of, taken when the module loads, to recognise
// when a deep copy of a range can be made natively. These references are
// held for the life of the process (never released, since static
// destructors would run after the interpreter is gone).
struct CopyModule {
    PyObject* deepcopy = nullptr;
    PyObject* globals = nullptr;  // copy's namespace: its dispatch tables are read at call time
    PyObject* range_class = nullptr;
};
CopyModule copy_module;

bool is_atomic_for_deepcopy(PyObject* value) {
    return PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyUnicode_CheckExact(value) ||
           PyBool_Check(value) || value == Py_None;
}

bool in_table(PyObject* table_name, PyObject* key) {
    PyObject* table = PyDict_GetItemWithError(copy_module.globals, table_name);
    if (table == nullptr && PyErr_Occurred()) rt::throw_error();
    return table == nullptr || !PyDict_CheckExact(table) || rt::check(PyDict_Contains(table, key)) != 0;
}

// True when `deepcopy` would copy a Range (of exactly that class) by
// rebuilding it from its __dict__ through object.__reduce_ex__: it is copy's
// own deepcopy, and neither the class nor copy's dispatch tables say
// otherwise. Decided once per merge, and again should the class change.
bool deepcopy_is_plain(PyObject* deepcopy) {
    auto* type = reinterpret_cast<PyTypeObject*>(copy_module.range_class);
    if (deepcopy != copy_module.deepcopy) return false;
    for (PyObject* name : {"__reduce_ex__"_id, "__reduce__"_id, "__getstate__"_id}) {
        if (_PyType_Lookup(type, name) != _PyType_Lookup(&PyBaseObject_Type, name)) return false;
    }
    if (_PyType_Lookup(type, "__deepcopy__"_id) != nullptr) return false;
    return !in_table("_deepcopy_dispatch"_id, copy_module.range_class) &&
           !in_table("dispatch_table"_id, copy_module.range_class);
}

// copy.deepcopy(interval). `plain` tells whether the copy was made natively:
// a new Range holding the very same attribute values, none of which shadows
// a method, so merging into it may be done on its numbers.
Ref deep_copy(PyObject* deepcopy, bool plain_deepcopy, PyObject* interval, bool& plain) {
    plain = false;
    if (plain_deepcopy && reinterpret_cast<PyObject*>(Py_TYPE(interval)) == copy_module.range_class) {
        Ref state = rt::steal_checked(PyObject_GenericGetDict(interval, nullptr));
        bool atomic = true;
        bool shadows = false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (atomic && PyDict_Next(state, &pos, &key, &value)) {
            atomic = PyUnicode_CheckExact(key) && PyUnicode_Tailmatch(key, "__"_id, 0, PY_SSIZE_T_MAX, -1) == 0 &&
                     is_atomic_for_deepcopy(value);
            shadows = shadows || (atomic && (key == "is_close_to"_id || key == "merge"_id ||
                                             PyUnicode_Compare(key, "is_close_to"_id) == 0 ||
                                             PyUnicode_Compare(key, "merge"_id) == 0));
        }
        if (atomic) {
            auto* type = Py_TYPE(interval);
            Ref copy = rt::steal_checked(type->tp_alloc(type, 0));
            pos = 0;
            while (PyDict_Next(state, &pos, &key, &value)) rt::setattr(copy, key, value);
            plain = !shadows;
            return copy;
        }
    }
    return rt::call(deepcopy, interval);
}

// What merging needs to know of one input element. It is read in input
// order, so that the merge pass, which visits the elements in sorted order,
// works on these compact records instead of the scattered objects.
struct Facts {
    num::Number low{}, high{}, count{};
    bool plain_bounds = false;  // min and max are plain numbers
    bool plain_range = false;   // also a plain Range with a plain-number count
};

struct Elements {
    Ref items;  // a private tuple: callbacks cannot change it under us
    PyObject* const* item = nullptr;
    Py_ssize_t size = 0;
    std::vector<Ref> mins, maxes;
    std::vector<Facts> facts;
};

// The extreme of `bounds` as the interpreter's min() or max() finds it: the
// first one wins ties, `op` is Py_LT for the smallest and Py_GT for the
// largest.
Ref extreme(const std::vector<Ref>& bounds, int op) {
    Ref best = bounds[0];
    for (std::size_t i = 1; i < bounds.size(); ++i) {
        if (num::compare_true(bounds[i], best, op)) best = bounds[i];
    }
    return best;
}

// Stable order of the elements by `min`, or an empty vector when the mins are
// not all plain numbers (or one is NaN, which has no order); the caller then
// sorts with list.sort, whose comparisons decide.
std::vector<Py_ssize_t> native_order(const Elements& e) {
    std::vector<std::pair<double, Py_ssize_t>> keys;
    keys.reserve(static_cast<std::size_t>(e.size));
    for (Py_ssize_t i = 0; i < e.size; ++i) {
        const Facts& f = e.facts[static_cast<std::size_t>(i)];
        // Ints are read only while exact as doubles, so comparing doubles
        // orders them as Python compares the original values.
        if (!f.plain_bounds || std::isnan(f.low.as_double())) return {};
        keys.emplace_back(f.low.as_double(), i);
    }
    // Equal keys keep their input order through the index, which makes the
    // order total: any sort then yields exactly the stable order.
    std::sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) {
        return x.first < y.first || (x.first == y.first && x.second < y.second);
    });
    std::vector<Py_ssize_t> order;
    order.reserve(keys.size());
    for (const auto& key : keys) order.push_back(key.second);
    return order;
}

Ref sorted_generic(const Elements& e) {
    Ref copy = rt::steal_checked(PySequence_List(e.items));
    Ref by_min = rt::call(rt::import_from("operator", "attrgetter"), "min"_id);
    rt::call_kw(rt::getattr(copy, "sort"_id), {}, {{"key"_id, by_min}});
    return copy;
}

// The methods as Range defines them, taken when the module loads.
struct RangeMethods {
    PyObject* is_close_to = nullptr;
    PyObject* merge = nullptr;
};
RangeMethods range_methods;

// True when ranges of the Range class merge by Range's own is_close_to and
// merge and keep min, max and count as plain instance attributes.
bool range_class_is_plain() {
    auto* type = reinterpret_cast<PyTypeObject*>(copy_module.range_class);
    return _PyType_Lookup(type, "is_close_to"_id) == range_methods.is_close_to &&
           _PyType_Lookup(type, "merge"_id) == range_methods.merge && range_attributes->plain(type);
}

// Reads each plain Range's count ahead of the merge pass. Reading it there
// instead runs no user code either (the class has no `count` attribute), so
// nothing can tell the difference.
void read_counts(Elements& e) {
    for (Py_ssize_t i = 0; i < e.size; ++i) {
        Facts& f = e.facts[static_cast<std::size_t>(i)];
        PyObject* element = e.item[i];
        if (!f.plain_bounds || reinterpret_cast<PyObject*>(Py_TYPE(element)) != copy_module.range_class) continue;
        PyObject* count = nullptr;
        if (rt::check(PyObject_GetOptionalAttr(element, "count"_id, &count)) == 0) continue;
        f.plain_range = num::read(count, f.count);
        Py_DECREF(count);
    }
}

// The range that merging currently grows: the last one of the result. While
// `native`, its bounds and count live here (bounds as the elements they came
// from) and are written to the object when the next range starts; the result
// is private until then, so nobody can see the difference.
struct Growing {
    PyObject* range = nullptr;  // borrowed from the result list
    bool native = false;
    bool changed = false;
    Py_ssize_t min_from = 0, max_from = 0;
    num::Number low{}, high{}, count{};

    void store(const Elements& e) {
        if (!changed) return;
        rt::setattr(range, "min"_id, e.mins[static_cast<std::size_t>(min_from)]);
        rt::setattr(range, "max"_id, e.maxes[static_cast<std::size_t>(max_from)]);
        rt::setattr(range, "count"_id, num::to_object(count));
        changed = false;
    }

    // Merges element `i` natively; false when its count cannot be added
    // natively (the caller merges it the generic way).
    bool absorb(const Facts& f, Py_ssize_t i) {
        num::Number total = count;
        if (!num::accumulate(total, f.count)) return false;
        if (num::compare(f.low, low, Py_LT)) low = f.low, min_from = i;
        if (num::compare(f.high, high, Py_GT)) high = f.high, max_from = i;
        count = total;
        changed = true;
        return true;
    }
};

Ref merge_ranges(const Args& a) {
    PyObject* ranges = a["ranges"_id];
    PyObject* buffer = a["buffer"_id];
    PyObject* discard = a["discard"_id];
    PyObject* is_integer = a["is_integer"_id];

    if (rt::length(ranges) == 0) return Ref::borrow(ranges);
    Elements e;
    e.items = rt::steal_checked(PySequence_Tuple(ranges));
    e.item = &PyTuple_GET_ITEM(e.items.get(), 0);
    e.size = PyTuple_GET_SIZE(e.items.get());
    if (e.size == 0) rt::raise(PyExc_ValueError, "min() iterable argument is empty");
    auto n = static_cast<std::size_t>(e.size);
    e.facts.resize(n);

    e.mins.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        e.mins.push_back(rt::getattr(e.item[i], "min"_id));
        e.facts[i].plain_bounds = num::read(e.mins[i], e.facts[i].low);
    }
    Ref global_min = extreme(e.mins, Py_LT);
    e.maxes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        e.maxes.push_back(rt::getattr(e.item[i], "max"_id));
        e.facts[i].plain_bounds = e.facts[i].plain_bounds && num::read(e.maxes[i], e.facts[i].high);
    }
    Ref global_max = extreme(e.maxes, Py_GT);

    Ref threshold = rt::multiply(buffer, rt::subtract(global_max, global_min));
    if (rt::truthy(is_integer)) {
        Ref np = a.global("np"_id);
        Ref ceiling = rt::call(rt::getattr(np, "ceil"_id), threshold);
        threshold = rt::steal_checked(PyNumber_Long(ceiling));
    }

    std::vector<Py_ssize_t> order = native_order(e);
    Ref generic_order = order.empty() ? sorted_generic(e) : Ref();
    num::Number gap{};
    bool native = !generic_order && num::read(threshold, gap) && range_class_is_plain();
    if (native) read_counts(e);

    Ref result = rt::steal_checked(PyList_New(0));
    Ref deepcopy;
    bool plain_deepcopy = false;
    unsigned int range_version = 0;  // Range's version tag when plain_deepcopy was decided
    auto* range_type = reinterpret_cast<PyTypeObject*>(copy_module.range_class);
    Growing last;
    for (Py_ssize_t k = 0; k < e.size; ++k) {
        Py_ssize_t i = generic_order ? k : order[static_cast<std::size_t>(k)];
        PyObject* interval = generic_order ? PyList_GET_ITEM(generic_order.get(), k) : e.item[i];
        // Closeness is tested against the last merged range as it stands, so
        // a chain of near neighbours fuses into one range.
        if (last.range != nullptr) {
            const Facts& f = e.facts[static_cast<std::size_t>(i)];
            if (last.native && f.plain_range) {
                bool close = !num::compare(last.low, num::add(f.high, gap), Py_GT) &&
                             !num::compare(num::add(last.high, gap), f.low, Py_LT);
                if (!close) goto start_new_range;
                if (last.absorb(f, i)) continue;
            }
            last.store(e);
            last.native = false;
            Ref close = rt::call_method(last.range, "is_close_to"_id, interval, threshold);
            if (rt::truthy(close)) {
                rt::call_method(last.range, "merge"_id, interval);
                continue;
            }
        }
    start_new_range:
        last.store(e);
        if (!deepcopy) deepcopy = a.global("deepcopy"_id);
        if (range_version == 0 || range_type->tp_version_tag != range_version) {
            plain_deepcopy = deepcopy_is_plain(deepcopy);
            range_version = range_type->tp_version_tag;  // valid after the lookups
        }
        bool plain_copy = false;
        Ref copy = deep_copy(deepcopy, plain_deepcopy, interval, plain_copy);
        rt::append(result, copy);
        last = Growing{.range = copy.get()};
        const Facts& f = e.facts[static_cast<std::size_t>(i)];
        if (native && plain_copy && f.plain_range) {
            last.native = true;
            last.min_from = last.max_from = i;
            last.low = f.low;
            last.high = f.high;
            last.count = f.count;
        }
    }
    last.store(e);

    if (!rt::truthy(discard)) return result;

    Ref counts = rt::steal_checked(PyList_New(e.size));
    for (Py_ssize_t i = 0; i < e.size; ++i) {
        PyList_SET_ITEM(counts.get(), i, rt::getattr(e.item[i], "count"_id).release());
    }
    Ref global_count = rt::call(a.global("sum"_id), counts);
    Ref limit = rt::multiply(rt::floating(discard_fraction), global_count);
    Ref kept = rt::steal_checked(PyList_New(0));
    Py_ssize_t merged = PyList_GET_SIZE(result.get());
    for (Py_ssize_t i = 0; i < merged; ++i) {
        PyObject* range = PyList_GET_ITEM(result.get(), i);
        if (num::compare_true(rt::getattr(range, "count"_id), limit, Py_GT)) rt::append(kept, range);
    }
    return kept;
}

// ---- the module -------------------------------------------------------------

void load(rt::Module& m) {
    m.import_from("copy", "deepcopy");
    m.import("numpy", "np");
    m.import_from("zemko_trelm_utils.drift.batch.util.constraint_utils", "get_primitive_value");

    range_attributes = new rt::InstanceAttributes{"min"_id, "max"_id, "count"_id};
    Ref range_class = m.cls("Range")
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
    Ref copy = rt::import("copy");
    copy_module.deepcopy = rt::getattr(copy, "deepcopy"_id).release();
    copy_module.globals = Py_NewRef(PyModule_GetDict(copy));
    range_methods.is_close_to =
        Py_NewRef(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(range_class.get()), "is_close_to"_id));
    range_methods.merge = Py_NewRef(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(range_class.get()), "merge"_id));
    copy_module.range_class = range_class.release();

    m.function({.name = "merge_ranges",
                .params = {{"ranges"}, {"buffer", 0.1}, {"discard", false}, {"is_integer", false}},
                .impl = merge_ranges});
}

}  // namespace

RT_MODULE(pindor, "zemko_trelm_utils.drift.batch.constraints.pindor",
          "Numeric ranges with observation counts, and the merging of range lists.", load)
