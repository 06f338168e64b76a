// service.core.constraints.maviel
//
// DataConstraint, the base of every statistical data constraint learned over
// one column or a combination of columns: the record (name, generated id,
// kind, columns, learned content), reading it back from its JSON object, the
// fixed violation-checking frame and the table of violation messages.
#include "maviel_docs.hpp"
#include "runtime.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

using namespace rt::literals;
using rt::Args;
using rt::Ref;

namespace {

// ---- violation messages -----------------------------------------------------

struct Message {
    const char* code;
    const char* text;
};

constexpr std::array<Message, 10> messages = {{
    {"QRBDD9001E", "The values of the {0} and {1} features rarely occur together."},
    {"QRBDD9002E", "The {0} feature value falls outside of the training data distribution."},
    {"QRBDD9003E", "The {0} feature values are typically between the range of {1}."},
    {"QRBDD9004E", "For the {0} feature the value of {1} feature falls outside of the training data distribution."},
    {"QRBDD9005E", "For the {0} feature the value of the {1} feature is outside of its typical value ranges."},
    {"QRBDD9006E", "The {0} feature value is unexpected."},
    {"QRBDD9007E",
     "The {0} and {1} feature values are causing a drop in accuracy. The {0} feature has a large impact on drift. "
     "The {1} feature has some impact on drift. The feature values are similar to those in the training data, but "
     "the model is known to provide incorrect predictions for similar transactions in the training data."},
    {"QRBDD9008E",
     "Review the {0} and {1} feature values to determine why the model may be providing incorrect predictions. "
     "Supplement the training data with similar records with corrected predictions and retrain the model."},
    {"QRBDD9009E",
     "The {0} and {1} feature values are unexpected compared to the training data. The feature values exhibit the "
     "following inconsistencies."},
    {"QRBDD9010E",
     "These transactions are not causing drift so no action may be needed. Review the {0} and {1} features to "
     "determine why their values are not consistent with the training data. If a value is unexpected, a data entry "
     "or data processing problem may exist or the type of data the model is processing may be slowly changing."},
}};

// A template split at its placeholders, so that formatting is joining text
// pieces with each parameter rendered as format(value, "") renders it, which
// is what str.format does for a bare "{0}".
struct Template {
    Ref code;                       // interned str
    Ref text;                       // the whole template, for the generic path
    std::vector<Ref> literals;      // one more than placeholders
    std::vector<int> placeholders;  // argument index of each placeholder
    int arguments_needed = 0;       // highest index + 1
    auto refs() { return std::tie(code, text, literals); }
};

// Made at load, kept with the module.
struct State {
    std::vector<Template> templates;
    Ref enum_value;  // Enum's own `value` property
    auto refs() { return std::tie(templates, enum_value); }
};

Template split(const Message& m) {
    Template t;
    t.code = rt::steal_checked(PyUnicode_InternFromString(m.code));
    t.text = rt::str(m.text);
    std::string_view text(m.text);
    std::size_t start = 0;
    for (std::size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', start)) {
        int index = text[at + 1] - '0';
        t.literals.push_back(rt::str(std::string(text.substr(start, at - start)).c_str()));
        t.placeholders.push_back(index);
        t.arguments_needed = std::max(t.arguments_needed, index + 1);
        start = at + 3;
    }
    t.literals.push_back(rt::str(std::string(text.substr(start)).c_str()));
    return t;
}

// MESSAGES.get(code); null for a code that is not in the table.
const Template* find_template(const State& state, rt::Str code) {
    for (const Template& t : state.templates) {
        if (t.code.get() == code.get()) return &t;
    }
    for (const Template& t : state.templates) {
        if (PyUnicode_Compare(t.code, code) == 0) return &t;
    }
    return nullptr;
}

// The Python formats whatever the table's get() gave, and for an unknown code
// that is None, whose missing `format` is the error.
[[noreturn, gnu::cold]] void fail_unknown_code() {
    rt::getattr(Py_None, "format"_id);  // raises AttributeError
    rt::raise(PyExc_SystemError, "None has a format attribute");
}

// template.format(*parameters) for one of the message templates.
Ref format_message(const Template& t, rt::List parameters) {
    if (parameters.size() < t.arguments_needed) {
        // Let str.format raise its own error for the missing argument.
        Ref arguments = rt::steal_checked(PyList_AsTuple(parameters));
        return rt::steal_checked(PyObject_Call(rt::getattr(t.text, "format"_id), arguments, nullptr));
    }
    // Rendering anything but an exact str runs the value's __format__, which
    // could change the list; Python renders a snapshot (the *parameters
    // tuple), so take one then.
    Ref snapshot;
    PyObject* const* values = &PyList_GET_ITEM(parameters.get(), 0);
    for (int i = 0; i < t.arguments_needed; ++i) {
        if (!PyUnicode_CheckExact(values[i])) {
            snapshot = rt::steal_checked(PyList_AsTuple(parameters));
            values = &PyTuple_GET_ITEM(snapshot.get(), 0);
            break;
        }
    }
    constexpr std::size_t max_placeholders = 8;
    std::array<Ref, max_placeholders> rendered;
    std::array<PyObject*, 2 * max_placeholders + 1> parts{};
    Ref empty;
    std::size_t k = 0;
    for (std::size_t i = 0; i < t.placeholders.size(); ++i) {
        PyObject* value = values[t.placeholders[i]];
        if (PyUnicode_CheckExact(value)) {
            rendered[i] = Ref::borrow(value);
        } else {
            if (!empty) empty = rt::str("");
            rendered[i] = rt::steal_checked(PyObject_Format(value, empty));
        }
        parts[k++] = t.literals[i].get();
        parts[k++] = rendered[i].get();
    }
    parts[k++] = t.literals.back().get();
    return rt::concat(parts.data(), static_cast<Py_ssize_t>(k));
}

// name.value. Members of an Enum that keeps Enum's own `value` property and
// the generic attribute access get their `_value_` from it, which is read
// directly instead of running the property's Python code; a class with an
// attribute access of its own is asked for `value` itself.
Ref member_value(const State& state, PyObject* name) {
    if (state.enum_value && Py_TYPE(name)->tp_getattro == PyObject_GenericGetAttr &&
        _PyType_Lookup(Py_TYPE(name), "value"_id) == state.enum_value.get()) {
        PyObject* value = nullptr;
        if (rt::check(PyObject_GetOptionalAttr(name, "_value_"_id, &value)) > 0) return Ref::steal(value);
    }
    return rt::getattr(name, "value"_id);
}

// ---- DataConstraint ---------------------------------------------------------

Ref init(const Args& a) {
    PyObject* self = a["self"_id];
    rt::setattr(self, "name"_id, a["name"_id]);
    Ref uuid = a.global("uuid"_id);
    Ref generated = rt::call(rt::getattr(uuid, "uuid4"_id));
    rt::setattr(self, "id"_id, rt::to_str(generated));
    rt::setattr(self, "kind"_id, a["kind"_id]);
    rt::setattr(self, "columns"_id, rt::list());
    rt::setattr(self, "content"_id, rt::dict({}));
    rt::setattr(self, "constraint_learned"_id, Py_False);
    return rt::none();
}

// The base's body of an abstract operation.
Ref not_implemented(const Args&) { rt::raise(PyExc_NotImplementedError); }

// Loads into this instance; with no rollback, a failing step leaves the
// earlier ones done.
Ref from_json(const Args& a) {
    PyObject* self = a["self"_id];
    PyObject* json_obj = a["json_obj"_id];
    rt::setattr(self, "id"_id, rt::call_method(json_obj, "get"_id, "id"_id));
    Ref kind_class = a.global("ConstraintKind"_id);
    Ref kind = rt::call(kind_class, rt::call_method(json_obj, "get"_id, "kind"_id));
    rt::setattr(self, "kind"_id, kind);
    rt::setattr(self, "columns"_id, rt::call_method(json_obj, "get"_id, "columns"_id));
    rt::setattr(self, "content"_id, rt::call_method(json_obj, "get"_id, "content"_id));
    rt::setattr(self, "constraint_learned"_id, Py_True);
    return rt::none();
}

// Drops the rows that have a missing value in one of the constraint's
// columns; labels stay as they were and the payload itself is untouched.
Ref preprocess(const Args& a) {
    Ref dropna = rt::getattr(a["payload"_id], "dropna"_id);
    Ref columns = rt::getattr(a["self"_id], "columns"_id);
    return rt::call_kw(dropna, {}, {{"subset"_id, columns}});
}

Ref check_violations(const Args& a) {
    PyObject* self = a["self"_id];
    Ref payload_df = rt::call_method(self, "_DataConstraint__preprocess"_id, a["payload"_id]);
    if (rt::length(payload_df) == 0) return rt::dict({});
    return rt::call_method(self, "_check_violations"_id, payload_df, a["result_df"_id]);
}

Ref get_violation_info(const Args& a) {
    PyObject* self = a["self"_id];
    rt::Str code = a.str("code"_id);
    rt::List parameters = a.list("parameters"_id);
    const State& state = a.state<State>();
    Ref id = rt::getattr(self, "id"_id);
    Ref name = member_value(state, rt::getattr(self, "name"_id));
    Ref columns = rt::getattr(self, "columns"_id);
    const Template* t = find_template(state, code);
    if (t == nullptr) fail_unknown_code();
    Ref message = format_message(*t, parameters);
    Ref record = rt::dict({{"name"_id, name},
                           {"code"_id, code},
                           {"parameters"_id, parameters},
                           {"columns"_id, columns},
                           {"message"_id, message}});
    return rt::dict({{id, record}});
}

// ---- the module -------------------------------------------------------------

void load(rt::Module& m, State& state) {
    m.import("uuid");
    m.import_from("abc", "abstractmethod");
    m.import_from("collections", "OrderedDict");
    m.import("pandas", "pd");
    m.import_from("service.core.constraints.constants", "ConstraintKind");
    m.import_from("service.core.constraints.constants", "ConstraintName");

    for (const Message& message : messages) state.templates.push_back(split(message));
    Ref enum_class = rt::import_from("enum", "Enum");
    if (PyType_Check(enum_class.get())) {
        state.enum_value = Ref::borrow(_PyType_Lookup(reinterpret_cast<PyTypeObject*>(enum_class.get()), "value"_id));
    }

    Ref abstract = rt::getattr(m.object(), "abstractmethod"_id);
    const char* frame = "pd.DataFrame";
    m.cls("DataConstraint")
        .method({.name = "__init__",
                 .params = {{"self"},
                            {"name", rt::Default::none(), rt::Kind::plain, "ConstraintName"},
                            {"kind", rt::Default::none(), rt::Kind::plain, "ConstraintKind"}},
                 .impl = init})
        .method({.name = "learn_constraints", .params = {{"self"}}, .impl = not_implemented}, abstract)
        .method({.name = "to_json", .params = {{"self"}}, .impl = not_implemented}, abstract)
        .method(
            {.name = "__preprocess", .params = {{"self"}, {"payload", {}, rt::Kind::plain, frame}}, .impl = preprocess})
        .method(
            {.name = "_check_violations",
             .params = {{"self"}, {"payload", {}, rt::Kind::plain, frame}, {"result_df", {}, rt::Kind::plain, frame}},
             .impl = not_implemented},
            abstract)
        .method(
            {.name = "check_violations",
             .params = {{"self"}, {"payload", {}, rt::Kind::plain, frame}, {"result_df", {}, rt::Kind::plain, frame}},
             .impl = check_violations})
        .method({.name = "from_json", .params = {{"self"}, {"json_obj"}}, .impl = from_json}, abstract)
        .method({.name = "get_violation_info",
                 .params = {{"self"}, {"code", {}, rt::Kind::str}, {"parameters", {}, rt::Kind::list}},
                 .impl = get_violation_info})
        .build();
}

}  // namespace

RT_MODULE(maviel, "service.core.constraints.maviel", maviel_docs::docs, load)
