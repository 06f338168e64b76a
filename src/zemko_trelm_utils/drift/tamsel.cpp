// zemko_trelm_utils.drift.tamsel
//
// DriftTrainer: validates a training data frame and the caller's drift
// options, trains a drift detection model (discarding it when its accuracies
// disagree too much), learns data constraints, and packs both into a
// gzip-compressed tar archive, returned as bytes or persisted as a file.
#include "runtime.hpp"
#include "tamsel_docs.hpp"

using namespace rt::literals;
using rt::Args;
using rt::Ref;

namespace {

// The three placeholders take, in order, the problem type as given, then the model-drift and the
// data-drift type lists as they print.
constexpr const char* unsupported_problem_type =
    "Drift detection is not supported for {}. Supported types for model drift are: {}. Supported types for data "
    "drift are: {}";
constexpr const char* missing_label_column = "'label_column':{} missing in training data";
constexpr const char* bad_feature_columns = "'feature_columns should be a non empty list";
constexpr const char* missing_feature_columns = "Feature columns missing in training data.Details:{}";
constexpr const char* bad_categorical_columns = "'categorical_columns' should be a list of values";
constexpr const char* categorical_not_features = "'categorical_columns' should be subset of feature columns.Details:{}";
constexpr const char* failed_quality_check =
    "The trained drift detection model did not meet quality standards . Drop in accuracy cannot be detected.";
constexpr const char* nothing_to_archive =
    "Archive creation cannot proceed as drift detection model or constraints json does not exist";
// Shown by create_model_tar as a DeprecationWarning, not raised, so the call still goes on.
constexpr const char* deprecated_call = "Call to deprecated method. This method will be removed in the next release.";

// The default archive name shared by create_archive, run and create_model_tar.
constexpr const char* archive_file_name = "drift_detection_model.tar.gz";

// Raises the plain Exception class, so handlers that catch only ValueError or TypeError do not see
// validation failures.
[[noreturn]] void fail(PyObject* message) { rt::raise(PyExc_Exception, message); }

template <class... Values>
[[noreturn]] void fail_format(const char* text, const Values&... values) {
    // The template's "{}" placeholders are filled in order with the given values.
    fail(rt::format(rt::str(text), values...));
}

// list(set(items) - set(others)): what `items` holds that `others` does not.
Ref missing_from(PyObject* items, PyObject* others) {
    // Both arguments become sets first, so every item must be hashable, duplicates collapse, and
    // the list follows the set's order, not the input's. Example: items ["a", "b", "b"] with
    // others ["a"] give ["b"].
    Ref difference =
        rt::steal_checked(PyNumber_Subtract(rt::steal_checked(PySet_New(items)), rt::steal_checked(PySet_New(others))));
    return rt::steal_checked(PySequence_List(difference));
}

bool attribute_true(PyObject* obj, PyObject* name) { return rt::truthy(rt::getattr(obj, name)); }

// The model-drift "check_for_ddm_quality" option: False for False, "false",
// "False" or 0 (compared in that order), True for anything else.
Ref quality_check_flag(PyObject* value) {
    // Each comparison runs the value's own __eq__, and the first match returns False. Examples:
    // "False" gives False, 0 and 0.0 both equal 0 and give False, while "0", "no" or None give
    // True.
    for (PyObject* off : {Py_False, "false"_id, "False"_id}) {
        if (rt::check(PyObject_RichCompareBool(value, off, Py_EQ))) return rt::boolean(false);
    }
    Ref zero = rt::integer(0);
    return rt::boolean(rt::check(PyObject_RichCompareBool(value, zero, Py_EQ)) == 0);
}

// ---- configuration and validation ------------------------------------------

// The numeric defaults, written here only. In Python they are constants of
// the module's code, which the compiler shares: __init__'s fallbacks and the
// methods' parameter defaults are the very same objects, here made once at
// load and kept with the module.
struct State {
    Ref batch_size;                    // 5000
    Ref quality_check_threshold;       // 0.3
    Ref two_column_learner_limit;      // 200
    Ref categorical_unique_threshold;  // 0.8
    auto refs() {
        return std::tie(batch_size, quality_check_threshold, two_column_learner_limit, categorical_unique_threshold);
    }
};

// Runs once in load before the class is built, so these objects exist when the parameter defaults
// are bound to them.
void make_defaults(State& defaults) {
    defaults.batch_size = rt::integer(5000);
    defaults.quality_check_threshold = rt::floating(0.3);
    defaults.two_column_learner_limit = rt::integer(200);
    defaults.categorical_unique_threshold = rt::floating(0.8);
}

Ref init(const Args& a) {
    PyObject* self = a["self"_id];
    PyObject* training_dataframe = a["training_dataframe"_id];
    PyObject* input = a["drift_detection_input"_id];

    // enable_drift defaults to True. A falsy value returns before anything else is stored, so the
    // instance holds only this attribute and run returns None at once.
    Ref enable_drift = rt::mapping_get(input, "enable_drift"_id, Py_True);
    rt::setattr(self, "enable_drift"_id, enable_drift);
    if (!rt::truthy(enable_drift)) return rt::none();

    // Cleared first because validation only ever sets them to True.
    rt::setattr(self, "_enable_model_drift"_id, Py_False);
    rt::setattr(self, "_enable_data_drift"_id, Py_False);
    // Validation runs before the frame and options are stored, so a raised Exception leaves none
    // of them on self.
    rt::call_method(self, "_validate_drift_input"_id, training_dataframe, input);

    rt::setattr(self, "training_data_frame"_id, training_dataframe);
    rt::setattr(self, "label_column"_id, rt::mapping_get(input, "label_column"_id));
    rt::setattr(self, "feature_columns"_id, rt::mapping_get(input, "feature_columns"_id));
    rt::setattr(self, "categorical_columns"_id, rt::mapping_get(input, "categorical_columns"_id));
    // Placeholders that create_archive and get_archive test, so they find None until run produces
    // a model or constraints.
    for (PyObject* name : {"drift_detection_model"_id, "constraints"_id, "ddm_message"_id, "ddm_properties"_id}) {
        rt::setattr(self, name, Py_None);
    }

    const State& defaults = a.state<State>();
    // An empty dict when the key is absent, so each lookup below falls back to its default.
    Ref model_drift = rt::mapping_get(input, "model_drift"_id, rt::dict({}));
    rt::setattr(self, "optimise"_id, rt::mapping_get(model_drift, "optimise"_id, Py_True));
    rt::setattr(self, "score"_id, rt::mapping_get(model_drift, "score"_id));
    // The default is the very object that generate_drift_detection_model's batch_size parameter
    // also uses.
    rt::setattr(self, "batch_size"_id, rt::mapping_get(model_drift, "batch_size"_id, defaults.batch_size));
    // Stored after _validate_drift_input, so this value, converted by quality_check_flag, replaces
    // the one validation copied from the top level of the input.
    Ref check = rt::mapping_get(model_drift, "check_for_ddm_quality"_id);
    rt::setattr(self, "check_for_ddm_quality"_id, quality_check_flag(check));
    rt::setattr(self, "ddm_quality_check_threshold"_id,
                rt::mapping_get(model_drift, "ddm_quality_check_threshold"_id, defaults.quality_check_threshold));

    Ref data_drift = rt::mapping_get(input, "data_drift"_id, rt::dict({}));
    rt::setattr(self, "two_column_learner_limit"_id,
                rt::mapping_get(data_drift, "two_column_learner_limit"_id, defaults.two_column_learner_limit));
    rt::setattr(self, "categorical_unique_threshold"_id,
                rt::mapping_get(data_drift, "categorical_unique_threshold"_id, defaults.categorical_unique_threshold));
    // A fresh empty list for each instance when user_overrides is absent.
    rt::setattr(self, "user_overrides"_id, rt::mapping_get(data_drift, "user_overrides"_id, rt::list()));
    return rt::none();
}

// Sets the enablement flags from the problem type and checks the column
// lists; raises Exception on the first failed check. Never resets a flag.
Ref validate_drift_input(const Args& a) {
    PyObject* self = a["self"_id];
    PyObject* training_data_frame = a["training_data_frame"_id];
    PyObject* input = a["drift_detection_input"_id];

    Ref problem_type = rt::mapping_get(input, "problem_type"_id);
    // Example: "regression" enables only data drift, "binary" enables both, and anything outside
    // both lists raises below.
    Ref model_drift_types = rt::list("binary"_id, "multiclass"_id);
    Ref data_drift_types = rt::list("binary"_id, "multiclass"_id, "regression"_id);
    // The containment test uses ==, so any value equal to one of the listed strings counts.
    if (rt::check(PySequence_Contains(model_drift_types, problem_type))) {
        rt::setattr(self, "_enable_model_drift"_id, Py_True);
        rt::setattr(self, "check_for_ddm_quality"_id, rt::mapping_get(input, "check_for_ddm_quality"_id));
    }
    if (rt::check(PySequence_Contains(data_drift_types, problem_type))) {
        rt::setattr(self, "_enable_data_drift"_id, Py_True);
    }
    if (!attribute_true(self, "_enable_model_drift"_id) && !attribute_true(self, "_enable_data_drift"_id)) {
        fail_format(unsupported_problem_type, problem_type, model_drift_types, data_drift_types);
    }

    // columns.values becomes a plain list, so that `in` and set() below work on its items.
    Ref columns =
        rt::steal_checked(PySequence_List(rt::getattr(rt::getattr(training_data_frame, "columns"_id), "values"_id)));
    Ref label_column = rt::mapping_get(input, "label_column"_id);
    if (!rt::check(PySequence_Contains(columns, label_column))) fail_format(missing_label_column, label_column);

    Ref feature_columns = rt::mapping_get(input, "feature_columns"_id);
    // Only an exact list passes: a tuple, a list subclass or an empty list fails.
    if (!PyList_CheckExact(feature_columns.get()) || PyList_GET_SIZE(feature_columns.get()) == 0) {
        fail(rt::str(bad_feature_columns));
    }
    // Example: features ["a", "x"] against columns ["a", "b"] fail with ["x"] in the message.
    Ref missing_features = missing_from(feature_columns, columns);
    if (PyList_GET_SIZE(missing_features.get()) > 0) fail_format(missing_feature_columns, missing_features);

    Ref categorical_columns = rt::mapping_get(input, "categorical_columns"_id);
    // None is allowed and ends validation, and the attribute then stays None.
    if (categorical_columns.get() == Py_None) return rt::none();
    if (!PyList_CheckExact(categorical_columns.get())) fail(rt::str(bad_categorical_columns));
    // An empty list passes without the subset test.
    if (PyList_GET_SIZE(categorical_columns.get()) > 0) {
        Ref not_features = missing_from(categorical_columns, feature_columns);
        if (PyList_GET_SIZE(not_features.get()) > 0) fail_format(categorical_not_features, not_features);
    }
    return rt::none();
}

// ---- model and constraints -------------------------------------------------

Ref generate_drift_detection_model(const Args& a) {
    PyObject* self = a["self"_id];
    PyObject* score = a["score"_id];
    PyObject* check_for_ddm_quality = a["check_for_ddm_quality"_id];
    PyObject* threshold = a["ddm_quality_check_threshold"_id];
    // With model drift off nothing is built and drift_detection_model keeps its None.
    if (!attribute_true(self, "_enable_model_drift"_id)) return rt::none();

    // A copy, so generate can change its frame without changing training_data_frame, which
    // learn_constraints reads later.
    Ref input_df = rt::call_method(rt::getattr(self, "training_data_frame"_id), "copy"_id);
    // Python evaluates the callee, then the arguments left to right.
    Ref model_class = a.global("DriftDetectionModel"_id);
    Ref label_column = rt::getattr(self, "label_column"_id);
    Ref feature_columns = rt::getattr(self, "feature_columns"_id);
    Ref categorical_columns = rt::getattr(self, "categorical_columns"_id);
    Ref model = rt::call(model_class, label_column, feature_columns, categorical_columns);
    // Stored before generate runs, so if generate raises, the partly built model stays on self.
    rt::setattr(self, "drift_detection_model"_id, model);
    // DriftDetectionModel.generate receives score, the copied frame, optimise, callback,
    // progress_bar and batch_size, in that positional order.
    rt::call_method(model, "generate"_id, score, input_df, a["optimise"_id], a["callback"_id], a["progress_bar"_id],
                    a["batch_size"_id]);
    // With the check off the model is kept, whatever its accuracies.
    if (!rt::truthy(check_for_ddm_quality)) return rt::none();

    Ref client_accuracy = rt::getattr(model, "base_client_accuracy"_id);
    Ref predicted_accuracy = rt::getattr(model, "base_predicted_accuracy"_id);
    // Example: client accuracy 0.92 and predicted accuracy 0.55 give a gap of 0.37. That is above
    // the default 0.3, so the model is discarded. A gap of exactly 0.3 keeps it, since the test is
    // strictly greater.
    Ref gap = rt::steal_checked(PyNumber_Absolute(rt::subtract(client_accuracy, predicted_accuracy)));
    if (!rt::compare_true(gap, threshold, Py_GT)) return rt::none();

    Ref message = rt::str(failed_quality_check);
    rt::setattr(self, "ddm_message"_id, message);
    // The properties are recorded only when data drift still runs, so the archive built from the
    // constraints carries the reason the model is absent.
    if (attribute_true(self, "_enable_data_drift"_id)) {
        Ref properties = rt::dict({{"model_drift_enabled"_id, "false"_id},
                                   {"base_model_accuracy"_id, client_accuracy},
                                   {"base_predicted_accuracy"_id, predicted_accuracy},
                                   {"message"_id, message}});
        rt::setattr(self, "ddm_properties"_id, properties);
    }
    // Clearing both the model and the flag leaves the model out of create_archive and get_archive.
    rt::setattr(self, "drift_detection_model"_id, Py_None);
    rt::setattr(self, "_enable_model_drift"_id, Py_False);
    // warnings.warn with its default UserWarning category, reading the message back from self. It
    // does not stop run.
    rt::call(rt::getattr(a.global("warnings"_id), "warn"_id), rt::getattr(self, "ddm_message"_id));
    return rt::none();
}

// The default of learn_constraints' user_overrides: one list, made when the
// class is defined and shared by every call that omits the argument.
Ref new_list() { return rt::list(); }

Ref learn_constraints(const Args& a) {
    PyObject* self = a["self"_id];
    if (!attribute_true(self, "_enable_data_drift"_id)) return rt::none();

    // A new DataConstraintMgr for each call.
    Ref manager = rt::call(a.global("DataConstraintMgr"_id));
    Ref count = rt::integer(rt::length(rt::getattr(self, "feature_columns"_id)));
    // The manager gets True or False, also when the limit is a numpy number
    // (whose comparison gives a numpy boolean).
    Ref two_column = rt::boolean(rt::compare_true(count, a["two_column_learner_limit"_id], Py_LE));
    Ref learn = rt::getattr(manager, "learn_constraints"_id);
    Ref constraints = rt::call_kw(learn,
                                  {rt::getattr(self, "training_data_frame"_id), rt::getattr(self, "feature_columns"_id),
                                   rt::getattr(self, "categorical_columns"_id), a["progress_bar"_id]},
                                  {{"enable_two_col_learner"_id, two_column},
                                   {"categorical_unique_threshold"_id, a["categorical_unique_threshold"_id]},
                                   {"debug"_id, a["debug"_id]},
                                   {"user_overrides"_id, a["user_overrides"_id]}});
    rt::setattr(self, "constraints"_id, constraints);
    return rt::none();
}

// constraints.to_json() when the constraints are truthy, else None.
Ref constraints_json(PyObject* constraints) {
    return rt::truthy(constraints) ? rt::call_method(constraints, "to_json"_id) : rt::none();
}

// ---- archive ------------------------------------------------------------------

// A buffer whose exit swallowed a failure leaves the archive unbound.
[[noreturn]] void fail_unbound_archive() {
    rt::raise(PyExc_UnboundLocalError,
              "cannot access local variable 'archive' where it is not associated with a value");
}

Ref create_archive(const Args& a) {
    PyObject* self = a["self"_id];
    // Raises when both are falsy, whereas get_archive returns None for the same state.
    if (!attribute_true(self, "drift_detection_model"_id) && !attribute_true(self, "constraints"_id)) {
        fail(rt::str(nothing_to_archive));
    }
    Ref persist = rt::getattr(a.global("DriftDetectionModel"_id), "create_model_tar"_id);
    Ref model_arg = rt::getattr(self, "drift_detection_model"_id);
    // The constraints are passed as their to_json() result, or as None when they are falsy.
    Ref constraints_arg = constraints_json(rt::getattr(self, "constraints"_id));
    Ref properties = rt::getattr(self, "ddm_properties"_id);
    rt::call(persist, model_arg, constraints_arg, properties, a["path_prefix"_id], a["file_name"_id]);
    return rt::none();
}

Ref run(const Args& a) {
    PyObject* self = a["self"_id];
    PyObject* persist_archive = a["persist_archive"_id];
    PyObject* callback = a["callback"_id];
    PyObject* debug = a["debug"_id];
    PyObject* progress_bar = a["progress_bar"_id];
    if (!attribute_true(self, "enable_drift"_id)) return rt::none();

    // Both steps are looked up on self, so an override in a subclass is the one that runs.
    Ref generate = rt::getattr(self, "generate_drift_detection_model"_id);
    // Passes the options __init__ stored, not the method's own parameter defaults.
    rt::call_kw(generate, {},
                {{"score"_id, rt::getattr(self, "score"_id)},
                 {"batch_size"_id, rt::getattr(self, "batch_size"_id)},
                 {"check_for_ddm_quality"_id, rt::getattr(self, "check_for_ddm_quality"_id)},
                 {"ddm_quality_check_threshold"_id, rt::getattr(self, "ddm_quality_check_threshold"_id)},
                 {"optimise"_id, rt::getattr(self, "optimise"_id)},
                 {"callback"_id, callback},
                 {"progress_bar"_id, progress_bar}});
    // Runs after generate, whose quality check may have turned model drift off. Data drift is
    // unaffected by it.
    Ref learn = rt::getattr(self, "learn_constraints"_id);
    rt::call_kw(learn, {},
                {{"two_column_learner_limit"_id, rt::getattr(self, "two_column_learner_limit"_id)},
                 {"categorical_unique_threshold"_id, rt::getattr(self, "categorical_unique_threshold"_id)},
                 {"user_overrides"_id, rt::getattr(self, "user_overrides"_id)},
                 {"debug"_id, debug},
                 {"progress_bar"_id, progress_bar}});
    // Only the False object takes this branch, which returns the archive bytes, or None when there
    // is nothing to pack. Otherwise a file is written and None is returned.
    if (persist_archive == Py_False) return rt::call_method(self, "get_archive"_id);
    Ref create = rt::getattr(self, "create_archive"_id);
    rt::call_kw(create, {}, {{"path_prefix"_id, a.str("path_prefix"_id)}, {"file_name"_id, a.str("file_name"_id)}});
    return rt::none();
}

// json.dumps(value, indent=4).encode("utf8")
Ref json_bytes(const Args& a, PyObject* value) {
    Ref dumps = rt::getattr(a.global("json"_id), "dumps"_id);
    Ref indent = rt::integer(4);
    Ref text = rt::call_kw(dumps, {value}, {{"indent"_id, indent}});
    return rt::call_method(text, "encode"_id, "utf8"_id);
}

// tar.addfile(tarinfo=TarInfo(name) with size set, fileobj=buffer)
void add_member(PyObject* tarfile, PyObject* tar, const char* name, Py_ssize_t size, PyObject* buffer) {
    // addfile copies exactly `size` bytes from the buffer, so size must be the byte length of what
    // the buffer holds.
    Ref info = rt::call(rt::getattr(tarfile, "TarInfo"_id), rt::str(name));
    rt::setattr(info, "size"_id, rt::integer(size));
    rt::call_kw(rt::getattr(tar, "addfile"_id), {}, {{"tarinfo"_id, info}, {"fileobj"_id, buffer}});
}

// Writes the members into the open tar writer `tar`. Each attribute is read
// where its member is written: the truth tests and the writer before it ran
// user code, which may have replaced it.
void write_members(const Args& a, PyObject* tarfile, PyObject* tar) {
    PyObject* self = a["self"_id];
    Ref io = a.global("io"_id);
    if (attribute_true(self, "drift_detection_model"_id)) {
        Ref dumps = rt::getattr(a.global("pickle"_id), "dumps"_id);
        Ref pickled = rt::call(dumps, rt::getattr(self, "drift_detection_model"_id));
        // Members go in this order: model pickle, properties JSON, constraints JSON. Only the
        // properties member is always written.
        add_member(tarfile, tar, "drift_detection_model.pkl", rt::length(pickled),
                   rt::call(rt::getattr(io, "BytesIO"_id), pickled));
    }

    // When no quality failure recorded properties, an empty dict is created and stored back on
    // self, so the version key lands in the dict the instance keeps.
    Ref properties = rt::getattr(self, "ddm_properties"_id);
    if (properties.get() == Py_None) {
        properties = rt::dict({});
        rt::setattr(self, "ddm_properties"_id, properties);
    }
    Ref version = rt::getattr(a.global("sklearn"_id), "__version__"_id);
    Ref version_text = rt::format(rt::str("scikit-learn-{}"), version);
    // Changes the dict held on self, so calling get_archive again overwrites the same key.
    rt::check(PyObject_SetItem(properties, "drift_model_version"_id, version_text));
    Ref properties_bytes = json_bytes(a, properties);
    Ref properties_buffer = rt::call(rt::getattr(io, "BytesIO"_id), properties_bytes);
    rt::setattr(self, "ddm_properties_json"_id, properties_buffer);
    add_member(tarfile, tar, "ddm_properties.json", rt::length(properties_bytes), properties_buffer);

    Ref constraints = rt::getattr(self, "constraints"_id);
    if (rt::truthy(constraints)) {
        // The to_json() result is dumped again, with indent 4, before encoding.
        Ref constraints_bytes = json_bytes(a, rt::call_method(constraints, "to_json"_id));
        add_member(tarfile, tar, "data_drift_constraints.json", rt::length(constraints_bytes),
                   rt::call(rt::getattr(io, "BytesIO"_id), constraints_bytes));
    }
}

// with BytesIO() as buffer:
//     with tarfile.open(fileobj=buffer, mode="w:gz") as tar:
//         ...members...
//     archive = buffer.getvalue()
// return archive
//
// A failure abandons the writer without completing the archive (its exit
// does not write the end blocks) and closes the buffer.
Ref get_archive(const Args& a) {
    PyObject* self = a["self"_id];
    // Returns None instead of raising when there is nothing to pack.
    if (!attribute_true(self, "drift_detection_model"_id) && !attribute_true(self, "constraints"_id)) {
        return rt::none();
    }

    Ref tarfile = a.global("tarfile"_id);
    // The module-level BytesIO name makes the outer buffer, while write_members uses io.BytesIO
    // for its members.
    Ref archive = rt::with(rt::call(a.global("BytesIO"_id)), [&](PyObject* buffer) {
        Ref writer = rt::call_kw(rt::getattr(tarfile, "open"_id), {}, {{"fileobj"_id, buffer}, {"mode"_id, "w:gz"_id}});
        // Leaving the tar writer's with block finishes the gzip stream, so getvalue comes after it
        // but inside the buffer's block, before the buffer closes.
        rt::with(writer, [&](PyObject* tar) { write_members(a, tarfile, tar); });
        return rt::call_method(buffer, "getvalue"_id);
    });
    if (!archive) fail_unbound_archive();
    return archive;
}

Ref create_model_tar(const Args& a) {
    rt::call(rt::getattr(a.global("warnings"_id), "warn"_id), rt::str(deprecated_call), PyExc_DeprecationWarning);
    Ref persist = rt::getattr(a.global("DriftDetectionModel"_id), "create_model_tar"_id);
    Ref constraints_arg = constraints_json(a["constraints"_id]);
    rt::call(persist, a["drift_detection_model"_id], constraints_arg, a["path_prefix"_id], a["file_name"_id]);
    return rt::none();
}

// ---- the module -------------------------------------------------------------

void load(rt::Module& m, State& defaults) {
    // Each is bound on the module and read at call time through a.global.
    for (const char* name : {"io", "json", "logging", "pickle", "sklearn", "tarfile", "warnings"}) m.import(name);
    m.import_from("io", "BytesIO");
    m.import_from("service.core.constraints.manager", "DataConstraintMgr");
    m.import_from("service.core.entity.drift_detection_model", "DriftDetectionModel");
    make_defaults(defaults);

    // The defaults exist by now, so the Default::object parameters share them with __init__.
    m.cls("DriftTrainer")
        .method(
            {.name = "__init__", .params = {{"self"}, {"training_dataframe"}, {"drift_detection_input"}}, .impl = init})
        .method({.name = "_validate_drift_input",
                 .params = {{"self"}, {"training_data_frame"}, {"drift_detection_input"}},
                 .impl = validate_drift_input})
        .method({.name = "generate_drift_detection_model",
                 .params = {{"self"},
                            {"score"},
                            {"optimise", true},
                            {"callback", rt::Default::none()},
                            {"progress_bar", true},
                            {"batch_size", rt::Default::object(defaults.batch_size)},
                            {"check_for_ddm_quality", true},
                            {"ddm_quality_check_threshold", rt::Default::object(defaults.quality_check_threshold)}},
                 .impl = generate_drift_detection_model})
        .method(
            {.name = "learn_constraints",
             .params = {{"self"},
                        {"progress_bar", true},
                        {"two_column_learner_limit", rt::Default::object(defaults.two_column_learner_limit)},
                        {"categorical_unique_threshold", rt::Default::object(defaults.categorical_unique_threshold)},
                        {"debug", false},
                        {"user_overrides", new_list}},
             .impl = learn_constraints})
        .method({.name = "create_archive",
                 .params = {{"self"}, {"path_prefix", "."}, {"file_name", archive_file_name}},
                 .impl = create_archive})
        .method({.name = "run",
                 .params = {{"self"},
                            {"persist_archive", false, rt::Kind::boolean},
                            {"path_prefix", ".", rt::Kind::str},
                            {"file_name", archive_file_name, rt::Kind::str},
                            {"callback", rt::Default::none()},
                            {"debug", false, rt::Kind::boolean},
                            {"progress_bar", true, rt::Kind::boolean}},
                 .impl = run})
        .method({.name = "get_archive", .params = {{"self"}}, .impl = get_archive})
        .staticmethod({.name = "create_model_tar",
                       .params = {{"drift_detection_model"},
                                  {"constraints", rt::Default::none()},
                                  {"path_prefix", "."},
                                  {"file_name", archive_file_name}},
                       .impl = create_model_tar})
        .build();
}

}  // namespace

// Registers the module under its dotted name, with its docs, and runs load when it is imported.
RT_MODULE(tamsel, "zemko_trelm_utils.drift.tamsel", tamsel_docs::docs, load)
