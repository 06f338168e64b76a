// zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor
//
// Indirect bias on Spark: CorrelationUtils trains a model that predicts the
// protected attribute from the other attributes and picks the attributes
// whose coefficient share stands out; MappingUtils describes each majority
// and minority group of the protected attribute by the value distribution
// of those attributes.
#include "runtime.hpp"
#include "velquor_docs.hpp"

#include <utility>

using namespace rt::literals;
using rt::Args;
using rt::Ref;

namespace {

// The most correlated attributes find_correlated_attributes reports.
constexpr long top_entries = 5;
// The most values one categorical attribute keeps in its mapping.
constexpr long top_values = 10;
// Decimal places given to every share and weight that passes through round4.
constexpr int share_digits = 4;

// ---- shared steps ------------------------------------------------------------------

// logger.info(template.format(values...)) through the module's logger.
template <class... Values>
void log_info(const Args& a, const char* text, const Values&... values) {
    // The template is run through str.format, then info is called on the module's logger as read
    // at call time.
    Ref message = rt::format(rt::str(text), values...);
    rt::call_method(a.global("logger"_id), "info"_id, message);
}

Ref now_millis(const Args& a) { return rt::call_method(a.global("DateUtil"_id), "current_milli_time"_id); }

// (DateUtil.current_milli_time() - start) / 1000
Ref seconds_since(const Args& a, PyObject* start) {
    // Example: start 12000 and now 14500 give 2500 / 1000 = 2.5 seconds. True division makes the
    // result a float.
    Ref thousand = rt::integer(1000);
    return rt::steal_checked(PyNumber_TrueDivide(rt::subtract(now_millis(a), start), thousand));
}

// round(value, 4), through the builtin the module's code sees.
Ref round4(const Args& a, PyObject* value) {
    Ref digits = rt::integer(share_digits);
    return rt::call(a.global("round"_id), value, digits);
}

Ref to_float(PyObject* value) { return rt::steal_checked(PyNumber_Float(value)); }

Ref true_divide(PyObject* a, PyObject* b) { return rt::steal_checked(PyNumber_TrueDivide(a, b)); }

// sum(values), through the builtin the module's code sees (it adds floats
// with compensated summation, which plain additions do not).
Ref sum(const Args& a, PyObject* values) { return rt::call(a.global("sum"_id), values); }

// sorted(items, key=itemgetter(key), reverse=True): stable, so equal keys
// keep their order.
Ref sorted_descending(const Args& a, PyObject* items, PyObject* key) {
    Ref getter = rt::call(a.global("itemgetter"_id), key);
    // A new list, so the caller's sequence, for example a dict's items, is not reordered.
    Ref sorted = rt::steal_checked(PySequence_List(items));
    rt::call_kw(rt::getattr(sorted, "sort"_id), {}, {{"key"_id, getter}, {"reverse"_id, Py_True}});
    return sorted;
}

// Items 0 to stop - 1, or fewer when the list is shorter; never an error.
Ref slice(PyObject* list, Py_ssize_t stop) { return rt::steal_checked(PySequence_GetSlice(list, 0, stop)); }

// ---- loops over lists that user code can reach ------------------------------------
//
// The lists built here are private, but the values in them run user code
// (arithmetic, comparisons, hashing, formatting), and that code can find the
// lists through gc.get_referrers and empty or refill them. So no item is held
// borrowed across such code and no length is trusted after it: every loop
// takes its items as a for loop does, one owned reference at a time from the
// list as it is now.

// `for item in iterable: body(item)`
template <class Body>
void for_each(PyObject* iterable, Body&& body) {
    Ref iterator = rt::steal_checked(PyObject_GetIter(iterable));
    while (Ref item = Ref::steal(PyIter_Next(iterator))) body(item.get());
    // PyIter_Next returns null both at the end and on failure. Only a pending error makes it a
    // failure.
    if (PyErr_Occurred()) rt::throw_error();
}

// `for first, second in zip(firsts, seconds): body(first, second)` over two lists.
template <class Body>
void for_each_pair(PyObject* firsts, PyObject* seconds, Body&& body) {
    // Both sizes are read again on every turn, so a list the body shortens ends the loop, as zip
    // ends at the shorter input.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(firsts) && i < PyList_GET_SIZE(seconds); ++i) {
        // Borrowed from the list, then owned by the Ref before body runs.
        Ref first = Ref::borrow(PyList_GET_ITEM(firsts, i));
        Ref second = Ref::borrow(PyList_GET_ITEM(seconds, i));
        body(first.get(), second.get());
    }
}

// `first, second = pair`, with the interpreter's errors (worded as
// Python/ceval.c's unpack_iterable words them on 3.13) for anything but a pair:
// an item of a reachable list may have been replaced by anything.
[[gnu::cold]] std::pair<Ref, Ref> unpack_other(PyObject* pair) {
    Ref iterator = Ref::steal(PyObject_GetIter(pair));
    if (!iterator) {
        // The message is rewritten only when the type has no iteration at all. A TypeError raised
        // by an __iter__ itself passes unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(pair)->tp_iter == nullptr && !PySequence_Check(pair)) {
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair)->tp_name);
        }
        rt::throw_error();
    }
    Ref items[2];
    // Example: a one-item list fails with "not enough values to unpack (expected 2, got 1)".
    for (int got = 0; got < 2; ++got) {
        items[got] = Ref::steal(PyIter_Next(iterator));
        if (items[got]) continue;
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", got);
        }
        rt::throw_error();
    }
    // A third item raises ValueError. An error raised while fetching it propagates as it is.
    if (Ref extra = Ref::steal(PyIter_Next(iterator))) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) rt::throw_error();
    return {std::move(items[0]), std::move(items[1])};
}

std::pair<Ref, Ref> unpack_pair(PyObject* pair) {
    // Fast path: the items of an exact two-tuple cannot be replaced, so they are taken straight
    // from it.
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2) {
        return {Ref::borrow(PyTuple_GET_ITEM(pair, 0)), Ref::borrow(PyTuple_GET_ITEM(pair, 1))};
    }
    return unpack_other(pair);
}

bool in_list(PyObject* list, PyObject* value) { return rt::check(PySequence_Contains(list, value)) != 0; }

bool is_text_or_boolean(PyObject* type_name) {
    // None is neither text nor boolean and is not compared.
    if (type_name == Py_None) return false;
    return rt::check(PyObject_RichCompareBool(type_name, "string"_id, Py_EQ)) ||
           rt::check(PyObject_RichCompareBool(type_name, "boolean"_id, Py_EQ));
}

// dict(frame.dtypes): column name to simple type name.
Ref column_types(PyObject* frame) {
    // Spark's dtypes is a list of (name, type) pairs. dict() keeps the last type when a name
    // appears twice.
    return rt::call(reinterpret_cast<PyObject*>(&PyDict_Type), rt::getattr(frame, "dtypes"_id));
}

// Spark's StringIndexer refuses boolean columns: the boolean columns among
// `columns` are replaced by their text form ("true"/"false"), under the same
// names, so that the indexers read them as categories.
Ref booleans_as_text(const Args& a, PyObject* frame, PyObject* types, PyObject* columns) {
    Ref casts = rt::steal_checked(PyDict_New());
    Ref functions = a.global("F"_id);
    Ref iterator = rt::steal_checked(PyObject_GetIter(columns));
    while (Ref column = Ref::steal(PyIter_Next(iterator))) {
        Ref type_name = rt::mapping_get(types, column);
        if (!rt::check(PyObject_RichCompareBool(type_name, "boolean"_id, Py_EQ))) continue;
        Ref as_text = rt::call_method(rt::call_method(functions, "col"_id, column), "cast"_id, "string"_id);
        rt::set_item(casts, column, as_text);
    }
    if (PyErr_Occurred()) rt::throw_error();
    // With nothing to cast, the same frame is returned and withColumns is not called.
    if (PyDict_GET_SIZE(casts.get()) == 0) return Ref::borrow(frame);
    return rt::call_method(frame, "withColumns"_id, casts);
}

// ---- CorrelationUtils ---------------------------------------------------------------

Ref string_indexer(const Args& a, PyObject* input, PyObject* output) {
    return rt::call_kw(a.global("StringIndexer"_id), {}, {{"inputCol"_id, input}, {"outputCol"_id, output}});
}

// frame.randomSplit([0.8, 0.2]), unseeded: the training and the test part.
std::pair<Ref, Ref> split_for_training(PyObject* frame) {
    // Weights 0.8 and 0.2 with no seed, so each call splits differently, and the accuracy or RMSE
    // can vary between runs.
    Ref parts = rt::call_method(frame, "randomSplit"_id, rt::list(rt::floating(0.8), rt::floating(0.2)));
    return unpack_pair(parts);
}

Ref fit_classification(const Args& a, PyObject* transformed, PyObject* data, PyObject* details) {
    PyObject* cls = a["cls"_id];
    rt::Str label_column = a.str("label_column"_id);
    log_info(a, "Building logistic regression model to identify correlated attributes for {}", label_column);
    Ref reg_param = rt::floating(0.01);
    Ref model = rt::call_kw(
        a.global("LogisticRegression"_id), {},
        {{"featuresCol"_id, "features"_id}, {"labelCol"_id, "encoded_label"_id}, {"regParam"_id, reg_param}});
    // features and encoded_label come first, then every column of the frame passed in.
    Ref columns = rt::add(rt::list("features"_id, "encoded_label"_id), rt::getattr(data, "columns"_id));
    Ref selected = rt::call_method(transformed, "select"_id, columns);
    auto [train, test] = split_for_training(selected);
    Ref fitted = rt::call_method(model, "fit"_id, train);
    Ref summary = rt::call_method(fitted, "evaluate"_id, test);
    // The accuracy comes from the evaluation on the held-out test part.
    rt::set_item(details, "accuracy"_id, rt::getattr(summary, "accuracy"_id));
    // Spark's matrix has one row for a label with at most two classes and one row per class
    // otherwise. get_aggregate_coefficients folds the rows into one weight per feature.
    Ref matrix = rt::call_method(rt::getattr(fitted, "coefficientMatrix"_id), "toArray"_id);
    // Called through cls, so an override in a subclass is used.
    return rt::call_method(cls, "get_aggregate_coefficients"_id, matrix);
}

Ref fit_regression(const Args& a, PyObject* transformed, PyObject* details) {
    rt::Str label_column = a.str("label_column"_id);
    log_info(a, "Building linear regression model to identify correlated attributes for {}", label_column);
    Ref reg_param = rt::floating(0.3);
    Ref elastic_net = rt::floating(0.8);
    Ref model = rt::call_kw(a.global("LinearRegression"_id), {},
                            {{"featuresCol"_id, "features"_id},
                             {"labelCol"_id, label_column},
                             {"regParam"_id, reg_param},
                             {"elasticNetParam"_id, elastic_net}});
    // Only the assembled features and the raw numeric label are kept.
    Ref selected = rt::call_method(transformed, "select"_id, rt::list("features"_id, label_column));
    auto [train, test] = split_for_training(selected);
    Ref fitted = rt::call_method(model, "fit"_id, train);
    Ref rmse = rt::getattr(rt::call_method(fitted, "evaluate"_id, test), "rootMeanSquaredError"_id);
    Ref deviation = rt::call_method(a.global("F"_id), "stddev"_id, label_column);
    // The label's sample standard deviation over the test part only, read from the first field of
    // the first row.
    Ref std_dev = rt::item(rt::call_method(rt::call_method(test, "select"_id, deviation), "first"_id), 0);
    Ref zero = rt::integer(0);
    // Example: an RMSE of 2.0 with a deviation of 4.0 gives 0.5. A deviation of 0 gives 0 instead
    // of dividing.
    Ref normalized = rt::compare_true(std_dev, zero, Py_NE) ? true_divide(rmse, std_dev) : zero;
    rt::set_item(details, "normalized_rmse"_id, normalized);
    return rt::getattr(fitted, "coefficients"_id);
}

Ref build_correlation_identification_model(const Args& a) {
    PyObject* data = a["data"_id];
    rt::List features = a.list("features"_id);
    rt::List categorical_features = a.list("categorical_features"_id);
    rt::Str label_column = a.str("label_column"_id);

    Ref start_time = now_millis(a);
    log_info(a, "Started building correlation identification model for the protected attribute {}", label_column);
    Ref details = rt::dict({});
    Ref stages = rt::list();

    Ref index_suffix = rt::str("Index");
    // One StringIndexer per categorical column, writing "<column>Index"; for example "city"
    // becomes "cityIndex".
    for_each(categorical_features, [&](PyObject* column) {
        Ref indexer_class = a.global("StringIndexer"_id);
        Ref index_column = rt::add(column, index_suffix);
        rt::append(stages, rt::call_kw(indexer_class, {}, {{"inputCol"_id, column}, {"outputCol"_id, index_column}}));
    });

    Ref types = column_types(data);
    Ref constants = a.global("constants"_id);
    Ref model_type;
    Ref indexed;
    // The label's Spark type picks the model. "string" or "boolean" gives classification, with the
    // label indexed into encoded_label. Any other type gives regression on the raw label.
    if (is_text_or_boolean(rt::mapping_get(types, label_column))) {
        model_type = rt::getattr(constants, "CLASSIFICATION_MODEL_TYPE"_id);
        rt::append(stages, string_indexer(a, label_column, "encoded_label"_id));
        // The label joins the columns whose boolean form is turned to text, because its own
        // indexer reads it too.
        indexed = rt::add(categorical_features, rt::list(label_column));
    } else {
        model_type = rt::getattr(constants, "REGRESSION_MODEL_TYPE"_id);
        indexed = Ref::borrow(categorical_features);
    }
    rt::set_item(details, "model_type"_id, model_type);
    Ref frame = booleans_as_text(a, data, types, indexed);

    // list(set(features) - set(categorical_features)): the order is the
    // set's, and the assembler and training_features share it.
    Ref numerical_set = rt::steal_checked(
        PyNumber_Subtract(rt::steal_checked(PySet_New(features)), rt::steal_checked(PySet_New(categorical_features))));
    Ref numerical_features = rt::steal_checked(PySequence_List(numerical_set));
    Ref assembled = rt::list();
    // The assembler takes every categorical index column, then the numeric ones. training_features
    // below uses the same order, so coefficient i belongs to training_features[i].
    for_each(categorical_features, [&](PyObject* column) { rt::append(assembled, rt::add(column, index_suffix)); });
    assembled = rt::add(assembled, numerical_features);

    rt::append(stages, rt::call_kw(a.global("VectorAssembler"_id), {},
                                   {{"inputCols"_id, assembled}, {"outputCol"_id, "vectorized_features"_id}}));
    // Spark's StandardScaler by default scales each feature to unit deviation without centring, so
    // coefficient magnitudes can be compared across features.
    rt::append(stages, rt::call_kw(a.global("StandardScaler"_id), {},
                                   {{"inputCol"_id, "vectorized_features"_id}, {"outputCol"_id, "features"_id}}));
    // Stages run in list order: column indexers, the label indexer for classification, the
    // assembler, then the scaler.
    Ref pipeline = rt::call_kw(a.global("Pipeline"_id), {}, {{"stages"_id, stages}});
    Ref fitted_pipeline = rt::call_method(pipeline, "fit"_id, frame);
    Ref transformed = rt::call_method(fitted_pipeline, "transform"_id, frame);

    // constants is read again, and model_type came from the same attribute, so a text or boolean
    // label takes the logistic path.
    Ref classification = rt::getattr(a.global("constants"_id), "CLASSIFICATION_MODEL_TYPE"_id);
    Ref coefficients = rt::compare_true(model_type, classification, Py_EQ)
                           ? fit_classification(a, transformed, frame, details)
                           : fit_regression(a, transformed, details);

    rt::set_item(details, "training_features"_id, rt::add(categorical_features, numerical_features));
    rt::set_item(details, "feature_coefficients"_id, coefficients);
    log_info(a, "Time taken to build correlation identification model for the protected attribute {} is {} seconds.",
             label_column, seconds_since(a, start_time));
    // A classification result holds model_type, accuracy, training_features and
    // feature_coefficients. A regression result holds normalized_rmse in place of accuracy.
    return details;
}

// [abs(value) for value in values]
Ref absolute_values(PyObject* values) {
    Ref magnitudes = rt::list();
    for_each(values, [&](PyObject* value) { rt::append(magnitudes, rt::steal_checked(PyNumber_Absolute(value))); });
    return magnitudes;
}

// The weight of a feature: the sum of the absolute values of its
// coefficients over every row of the matrix.
Ref get_aggregate_coefficients(const Args& a) {
    PyObject* matrix = a["coefficient_matrix"_id];
    // The width comes from the first row, so an empty matrix makes rt::item raise IndexError.
    Py_ssize_t n = rt::length(rt::item(matrix, 0));
    Ref zero = rt::integer(0);
    Ref aggregate = rt::steal_checked(PyList_New(n));
    // Every slot starts as the integer 0, and the additions decide the type of each total.
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(aggregate.get(), i, Py_NewRef(zero.get()));

    // Example: rows [1, -2] and [-3, 4] give [4, 6].
    for_each(matrix, [&](PyObject* row) {
        Ref absolute_row = absolute_values(row);
        Py_ssize_t width = PyList_GET_SIZE(absolute_row.get());
        for (Py_ssize_t i = 0; i < width; ++i) {
            // aggregate[i] += absolute_row[i]; the addition may have emptied
            // either list, so each read and the store is checked.
            Ref total = rt::item(aggregate, i);
            Ref magnitude = rt::item(absolute_row, i);
            total = rt::steal_checked(PyNumber_InPlaceAdd(total, magnitude));
            rt::check(PyList_SetItem(aggregate, i, total.release()));
        }
    });
    return aggregate;
}

// Each absolute coefficient's share of their sum, rounded. All-zero
// coefficients have no shares: that is a division by zero, whatever their
// numeric type (numpy floats would give NaN instead).
Ref coefficient_shares(const Args& a, PyObject* coefficients) {
    Ref magnitudes = absolute_values(coefficients);
    Ref total = sum(a, magnitudes);
    Ref zero = rt::integer(0);
    Ref shares = rt::list();
    // Example: coefficients [1, -3] give magnitudes [1, 3] and a total of 4, so the shares are
    // [0.25, 0.75]. An empty list returns [] and never reaches the zero test.
    for_each(magnitudes, [&](PyObject* magnitude) {
        Ref share = to_float(magnitude);
        if (rt::compare_true(total, zero, Py_EQ)) rt::raise(PyExc_ZeroDivisionError, "float division by zero");
        rt::append(shares, round4(a, true_divide(share, total)));
    });
    return shares;
}

// The cut-off: mean - stdev when the mean exceeds the (sample) standard
// deviation, else mean + stdev.
Ref cut_off(const Args& a, PyObject* shares) {
    Ref statistics = a.global("statistics"_id);
    Ref mean = rt::call_method(statistics, "mean"_id, shares);
    // statistics.stdev needs at least two shares, or it raises StatisticsError. Example: shares
    // [0.25, 0.75] have mean 0.5 and stdev 0.3536, so the cut-off is 0.1464.
    Ref deviation = rt::call_method(statistics, "stdev"_id, shares);
    return rt::compare_true(mean, deviation, Py_GT) ? rt::subtract(mean, deviation) : rt::add(mean, deviation);
}

// The top entries picked by the cumulative rule: when their shares add up to
// the threshold, the first of them until the running total reaches it.
void select_cumulative(const Args& a, PyObject* top, PyObject* selected) {
    Ref top_shares = rt::list();
    for_each(top, [&](PyObject* entry) { rt::append(top_shares, unpack_pair(entry).second); });
    Ref top_total = sum(a, top_shares);
    // The threshold is a module global read at each use, so rebinding it changes the rule.
    if (!rt::compare_true(top_total, a.global("CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD"_id), Py_GE)) return;

    Ref running = rt::integer(0);
    Ref entries = rt::steal_checked(PyObject_GetIter(top));
    // Example: shares 0.14, 0.14, 0.13, 0.12 and 0.10 total 0.63, which reaches 0.6. The running
    // total is only 0.53 after four, so all five are selected.
    while (Ref entry = Ref::steal(PyIter_Next(entries))) {
        running = rt::steal_checked(PyNumber_InPlaceAdd(running, rt::item(entry, 1)));
        rt::append(selected, entry);
        if (rt::compare_true(running, a.global("CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD"_id), Py_GE)) return;
    }
    if (PyErr_Occurred()) rt::throw_error();
}

Ref find_correlated_attributes(const Args& a) {
    PyObject* cls = a["cls"_id];
    PyObject* training_data = a["training_data"_id];
    rt::Dict model_details = a.dict("model_details"_id);
    rt::Str protected_attribute = a.str("protected_attribute"_id);

    log_info(a, "Identifying correlated attributes for {}", protected_attribute);
    Ref start_time = now_millis(a);
    Ref correlated_attribute_info = rt::list();
    Ref features = rt::mapping_get(model_details, "feature_columns"_id);
    Ref categorical_features = rt::mapping_get(model_details, "categorical_columns"_id);
    // Only the features and the protected attribute reach the model, which uses the protected
    // attribute as its label.
    Ref data = rt::call_method(training_data, "select"_id, rt::add(features, rt::list(protected_attribute)));
    // Through cls, so an override of the builder in a subclass is used.
    Ref details = rt::call_method(cls, "build_correlation_identification_model"_id, data, features,
                                  categorical_features, protected_attribute);

    Ref constants = a.global("constants"_id);
    Ref model_type = rt::steal_checked(PyObject_GetItem(details, "model_type"_id));
    // Example: a classification accuracy of 0.70 is below MODEL_ACCURACY_THRESHOLD (0.75), and a
    // normalized RMSE of 1.2 is above 1. Either one returns the empty list. A model type equal to
    // neither constant is never rejected.
    bool rejected =
        (rt::compare_true(model_type, rt::getattr(constants, "CLASSIFICATION_MODEL_TYPE"_id), Py_EQ) &&
         rt::compare_true(rt::steal_checked(PyObject_GetItem(details, "accuracy"_id)),
                          a.global("MODEL_ACCURACY_THRESHOLD"_id), Py_LT)) ||
        (rt::compare_true(model_type, rt::getattr(constants, "REGRESSION_MODEL_TYPE"_id), Py_EQ) &&
         rt::compare_true(rt::steal_checked(PyObject_GetItem(details, "normalized_rmse"_id)), rt::integer(1), Py_GT));
    if (rejected) {
        log_info(a,
                 "The quality of the generated correlation identification model is below threshold. Hence returning "
                 "empty correlations for the protected attribute {}",
                 protected_attribute);
        return correlated_attribute_info;
    }

    Ref shares = coefficient_shares(a, rt::steal_checked(PyObject_GetItem(details, "feature_coefficients"_id)));
    Ref tau = cut_off(a, shares);

    // The candidates: each feature whose share (read by position) exceeds tau.
    Ref candidates = rt::steal_checked(PyDict_New());
    Py_ssize_t position = 0;
    for_each(rt::steal_checked(PyObject_GetItem(details, "training_features"_id)), [&](PyObject* feature) {
        // Shares and training_features line up by position, as
        // build_correlation_identification_model assembled them.
        if (rt::compare_true(rt::item(shares, position), tau, Py_GT)) {
            rt::set_item(candidates, feature, rt::item(shares, position));
        }
        ++position;
    });

    Ref ordered = sorted_descending(a, rt::call_method(candidates, "items"_id), rt::integer(1));
    Ref top = rt::list();
    // At most five entries. Each share is turned into a float and rounded again.
    for_each(slice(ordered, top_entries), [&](PyObject* entry) {
        auto [feature, share] = unpack_pair(entry);
        rt::append(top, rt::tuple(feature, round4(a, to_float(share))));
    });

    Ref selected = rt::list();
    // Example: top shares 0.30 and 0.12 against a threshold of 0.15 select only the first, and the
    // cumulative rule is skipped.
    for_each(top, [&](PyObject* entry) {
        Ref share = rt::item(entry, 1);
        if (rt::compare_true(share, a.global("CORRELATION_COEFFICIENT_THRESHOLD"_id), Py_GE)) {
            rt::append(selected, entry);
        }
    });
    // Used only when no single share reaches CORRELATION_COEFFICIENT_THRESHOLD.
    if (PyList_GET_SIZE(selected.get()) == 0) select_cumulative(a, top, selected);

    if (PyList_GET_SIZE(selected.get()) > 0) {
        for_each(selected, [&](PyObject* entry) {
            auto [feature, share] = unpack_pair(entry);
            rt::append(correlated_attribute_info, rt::dict({{"feature"_id, feature}, {"correlation_value"_id, share}}));
        });
    } else {
        log_info(a, "There are no correlated attributes for protected attribute '{}'", protected_attribute);
    }
    log_info(a, "Time taken to find correlated attributes for the protected attribute {} is {} seconds.",
             protected_attribute, seconds_since(a, start_time));
    return correlated_attribute_info;
}

// ---- MappingUtils -----------------------------------------------------------------

Ref find_correlated_maj_min(const Args& a) {
    PyObject* cls = a["cls"_id];
    PyObject* training_data = a["training_data"_id];
    rt::Dict details = a.dict("protected_attribute_details"_id);
    rt::List correlated_attributes = a.list("correlated_attributes"_id);

    Ref start_time = now_millis(a);
    Ref protected_attribute = rt::mapping_get(details, "feature"_id);
    Ref majority = rt::mapping_get(details, "majority"_id);
    Ref minority = rt::mapping_get(details, "minority"_id);
    // The start goes to the root logger.
    Ref message = rt::format(rt::str("Started finding correlated majority/minority for the protected attribute {}"),
                             protected_attribute);
    // getLogger() with no name returns the root logger, not the module logger that log_info uses.
    rt::call_method(rt::call_method(a.global("logging"_id), "getLogger"_id), "info"_id, message);

    Ref data =
        rt::call_method(training_data, "select"_id, rt::add(rt::list(protected_attribute), correlated_attributes));
    Ref categorical_columns = rt::list();
    // A Spark type of "string" or "boolean" makes a column categorical. The protected attribute
    // goes through the same test.
    for_each(rt::getattr(data, "dtypes"_id), [&](PyObject* pair) {
        auto [name, type_name] = unpack_pair(pair);
        if (is_text_or_boolean(type_name)) rt::append(categorical_columns, name);
    });

    // Both calls share the selected frame and the categorical list, and the majority mapping is
    // built first.
    Ref majority_mapping = rt::call_method(cls, "find_maj_min_mapping"_id, data, protected_attribute, majority,
                                           correlated_attributes, categorical_columns);
    Ref minority_mapping = rt::call_method(cls, "find_maj_min_mapping"_id, data, protected_attribute, minority,
                                           correlated_attributes, categorical_columns);
    log_info(a, "Time taken to find correlated majority/minority for the protected attribute {} is {} seconds.",
             protected_attribute, seconds_since(a, start_time));
    return rt::tuple(majority_mapping, minority_mapping);
}

Ref find_maj_min_mapping(const Args& a) {
    PyObject* cls = a["cls"_id];
    PyObject* data = a["data"_id];
    rt::Str protected_attribute = a.str("protected_attribute"_id);
    rt::List maj_min = a.list("maj_min"_id);
    rt::List correlated_attributes = a.list("correlated_attributes"_id);
    rt::List categorical_columns = a.list("categorical_columns"_id);

    Ref mapping = rt::list();
    // Each group is one value of the protected attribute.
    for_each(maj_min, [&](PyObject* group) {
        Ref correlations = rt::list();
        Ref sql = a.global("SQLUtils"_id);
        // Whether the protected attribute is categorical picks the query builder. Each builder
        // gets the group wrapped in a one-item list, and the categorical one also gets "==".
        Ref query = in_list(categorical_columns, protected_attribute)
                        ? rt::call_method(sql, "get_cat_filter_query"_id, protected_attribute, "=="_id, rt::list(group))
                        : rt::call_method(sql, "get_num_filter_query"_id, protected_attribute, rt::list(group));
        // A filtered Spark frame. Each attribute's mapping below runs its own Spark jobs on it.
        Ref rows = rt::call_method(data, "filter"_id, query);
        for_each(correlated_attributes, [&](PyObject* attribute) {
            Ref values = in_list(categorical_columns, attribute)
                             ? rt::call_method(cls, "get_mapping_for_categorical_corr_attr"_id, rows, attribute)
                             : rt::call_method(cls, "get_mapping_for_numerical_corr_attr"_id, rows, attribute);
            rt::append(correlations, rt::dict({{"feature"_id, attribute}, {"values"_id, values}}));
        });
        // Each entry looks like {"feature_value": group, "correlations": [{"feature": attribute,
        // "values": [...]}, ...]}.
        rt::append(mapping, rt::dict({{"feature_value"_id, group}, {"correlations"_id, correlations}}));
    });
    return mapping;
}

// Value and count come from one collection of the grouped count, so that a
// null value stays None and the mapping costs one Spark job.
Ref get_mapping_for_categorical_corr_attr(const Args& a) {
    PyObject* cls = a["cls"_id];
    PyObject* spark_df = a["spark_df"_id];
    rt::Str correlated_attribute = a.str("correlated_attribute"_id);

    Ref grouped = rt::call_method(rt::call_method(spark_df, "groupBy"_id, correlated_attribute), "count"_id);
    Ref rows = rt::call_method(grouped, "collect"_id);
    Ref values = rt::list();
    Ref counts = rt::list();
    // Two passes over the same collected rows: field 0 is the value and field 1 is its count.
    for_each(rows, [&](PyObject* row) { rt::append(values, rt::item(row, 0)); });
    for_each(rows, [&](PyObject* row) { rt::append(counts, rt::item(row, 1)); });
    Ref total = sum(a, counts);
    // A group with no rows gives a total of 0 and an empty list.
    if (rt::compare_true(total, rt::integer(0), Py_EQ)) return rt::list();

    Ref weights = rt::steal_checked(PyDict_New());
    for_each_pair(values, counts, [&](PyObject* value, PyObject* count) {
        // Example: counts 3 for "a" and 1 for "b" give a total of 4, so the weights are 0.75 and
        // 0.25.
        rt::set_item(weights, value, round4(a, true_divide(count, total)));
    });
    Ref ordered = sorted_descending(a, rt::call_method(weights, "items"_id), rt::integer(1));
    Ref kept = rt::steal_checked(PyDict_New());
    Ref zero = rt::integer(0);
    // Keeps the ten largest weights. Weights that rounded to 0.0 are dropped; for example, 1 row
    // in 30000 gives 0.0000333, which rounds to 0.0.
    for_each(slice(ordered, top_values), [&](PyObject* entry) {
        auto [value, weight] = unpack_pair(entry);
        if (rt::compare_true(weight, zero, Py_GT)) rt::set_item(kept, value, weight);
    });
    return rt::call_method(cls, "get_formatted_correlation_values"_id, kept);
}

// True when the attribute holds no value the discretizer can use (every row
// null or NaN, or no rows at all).
bool no_usable_values(const Args& a, PyObject* spark_df, PyObject* attribute) {
    Ref functions = a.global("F"_id);
    Ref column = rt::call_method(functions, "col"_id, attribute);
    Ref present = rt::call_method(column, "isNotNull"_id);
    Ref not_nan = rt::steal_checked(PyNumber_Invert(rt::call_method(functions, "isnan"_id, column)));
    // ~ and & build Spark's NOT and AND on columns, so a usable value is both non-null and not
    // NaN.
    Ref usable = rt::steal_checked(PyNumber_And(present, not_nan));
    Ref sample = rt::call_method(rt::call_method(spark_df, "filter"_id, usable), "limit"_id, rt::integer(1));
    // limit(1) then take(1) bring back at most one row.
    return rt::length(rt::call_method(sample, "take"_id, rt::integer(1))) == 0;
}

Ref get_mapping_for_numerical_corr_attr(const Args& a) {
    PyObject* spark_df = a["spark_df"_id];
    rt::Str correlated_attribute = a.str("correlated_attribute"_id);

    // For example, "age" gives "age_buckets".
    Ref bucket_column = rt::format(rt::str("{}_buckets"), correlated_attribute);
    // numBuckets is read from the module's BINS_COUNT at each call. With handleInvalid "skip",
    // rows whose value is null or NaN are dropped when transforming.
    Ref discretizer = rt::call_kw(a.global("QuantileDiscretizer"_id), {},
                                  {{"numBuckets"_id, a.global("BINS_COUNT"_id)},
                                   {"inputCol"_id, correlated_attribute},
                                   {"outputCol"_id, bucket_column},
                                   {"relativeError"_id, rt::floating(0.01)},
                                   {"handleInvalid"_id, "skip"_id}});
    Ref fitted;
    try {
        fitted = rt::call_method(discretizer, "fit"_id, spark_df);
    } catch (rt::Error& e) {
        // Spark's fit cannot split a column without usable values; such a
        // group has no buckets. Checked only on this failure path, so a
        // usable group costs no extra job. What fails meanwhile is raised
        // while the fit's failure is handled.
        rt::Handling handling(e.exception());
        // Only this exception type can mean an unusable column; any other failure is re-raised.
        if (!e.matches(rt::import_from("pyspark.errors", "ArrayIndexOutOfBoundsException"))) throw;
        // When the column does have usable values, the failure has another cause and is re-raised.
        if (!no_usable_values(a, spark_df, correlated_attribute)) throw;
        return rt::list();
    }
    Ref transformed = rt::call_method(fitted, "transform"_id, spark_df);

    Ref functions = a.global("F"_id);
    // F.count counts only non-null values.
    Ref count = rt::call_method(rt::call_method(functions, "count"_id, correlated_attribute), "alias"_id, "count"_id);
    Ref low = rt::call_method(rt::call_method(functions, "min"_id, correlated_attribute), "alias"_id, "min"_id);
    Ref high = rt::call_method(rt::call_method(functions, "max"_id, correlated_attribute), "alias"_id, "max"_id);
    Ref grouped =
        rt::call_method(rt::call_method(transformed, "groupBy"_id, bucket_column), "agg"_id, count, low, high);
    Ref dicts = rt::list();
    for_each(rt::call_method(grouped, "collect"_id),
             [&](PyObject* row) { rt::append(dicts, rt::call_method(row, "asDict"_id)); });
    // Buckets sorted by row count, largest first.
    Ref buckets = sorted_descending(a, dicts, "count"_id);

    Ref intervals = rt::list();
    Ref counts = rt::list();
    Ref total = rt::integer(0);
    for_each(buckets, [&](PyObject* bucket) {
        Ref low = rt::steal_checked(PyObject_GetItem(bucket, "min"_id));
        Ref high = rt::steal_checked(PyObject_GetItem(bucket, "max"_id));
        // Each interval is the [min, max] of the values in its bucket.
        rt::append(intervals, rt::list(low, high));
        rt::append(counts, rt::steal_checked(PyObject_GetItem(bucket, "count"_id)));
        Ref bucket_count = rt::steal_checked(PyObject_GetItem(bucket, "count"_id));
        total = rt::steal_checked(PyNumber_InPlaceAdd(total, bucket_count));
    });
    Ref zero = rt::integer(0);
    if (rt::compare_true(total, zero, Py_EQ)) return rt::list();

    Ref values = rt::list();
    // Example: bucket counts 6, 3 and 1 give a total of 10, so the weights are 0.6, 0.3 and 0.1,
    // each rounded to four places.
    for_each_pair(intervals, counts, [&](PyObject* interval, PyObject* count) {
        Ref weight = true_divide(count, total);
        // A bucket with a zero count is skipped.
        if (!rt::compare_true(weight, zero, Py_GT)) return;
        rt::append(values,
                   rt::dict({{"feature_value"_id, interval}, {"relative_weight"_id, round4(a, to_float(weight))}}));
    });
    return values;
}

Ref get_formatted_correlation_values(const Args& a) {
    rt::Dict correlation_info = a.dict("correlation_info"_id);
    Ref values = rt::list();
    // Entries come out in the dict's insertion order, which get_mapping_for_categorical_corr_attr
    // makes descending by weight.
    Py_ssize_t position = 0;
    PyObject* value = nullptr;
    PyObject* weight = nullptr;
    // The borrowed pair is used before anything can run user code: building
    // the entry only stores it (the garbage collector, which could run a
    // finaliser, runs between bytecodes, not inside these calls).
    while (correlation_info.next(position, value, weight)) {
        rt::append(values, rt::dict({{"feature_value"_id, value}, {"relative_weight"_id, weight}}));
    }
    return values;
}

// ---- without pyspark -------------------------------------------------------------------

// Without pyspark (the package's spark extra) the guarded imports leave the
// Spark names unbound, and an operation that needs Spark fails as the module's
// Python would: a NameError, or whatever a frame that is not Spark's gives
// first. Its type and message stay; a note says what is missing and how to
// install it (zemko_trelm_utils.extras, shared with the twin).
template <rt::Impl impl>
Ref needs_spark(const Args& a) {
    try {
        return impl(a);
    } catch (rt::Error& e) {
        // Only Exception subclasses get the note. KeyboardInterrupt and other BaseException errors
        // pass through untouched.
        if (!e.matches(PyExc_Exception)) throw;
        // All of it while the error propagates, so a failure here is chained to it.
        rt::clean_up_after(e, [&] {
            Ref note = rt::import_from("zemko_trelm_utils.extras", "note_spark_missing");
            Ref what =
                rt::str("The indirect-bias module (zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor)");
            rt::call(note, e.exception(), what);
        });
        // The same exception object is re-raised, so its type and message reach the caller.
        throw;
    }
}

// ---- the module ---------------------------------------------------------------------

// The Spark imports: the first that fails ends the block silently, leaving
// the names after it unbound.
void import_spark(rt::Module& m) {
    struct Name {
        const char* module;
        const char* name;
    };
    // Imported in this order. A failing import leaves its own name and every later one, F
    // included, unbound.
    static constexpr Name names[] = {
        {"pyspark.ml.classification", "LogisticRegression"},
        {"pyspark.ml.feature", "OneHotEncoder"},
        {"pyspark.ml.feature", "StringIndexer"},
        {"pyspark.ml.feature", "IndexToString"},
        {"pyspark.ml.feature", "VectorAssembler"},
        {"pyspark.ml.feature", "StandardScaler"},
        {"pyspark.ml.feature", "QuantileDiscretizer"},
        {"pyspark.ml.regression", "LinearRegression"},
        {"pyspark.ml", "Pipeline"},
    };
    try {
        for (const Name& n : names) m.import_from(n.module, n.name);
        m.import("pyspark.sql.functions", "F");
    } catch (rt::Error& e) {
        // ModuleNotFoundError is a subclass of ImportError, so a missing pyspark ends up here. Any
        // other error propagates.
        if (!e.matches(PyExc_ImportError)) throw;
    }
}

void load(rt::Module& m) {
    // First, so an absent pyspark is dealt with before the remaining imports run.
    import_spark(m);
    m.import("logging");
    m.import("numpy", "np");
    m.import("statistics");
    m.import_from("operator", "itemgetter");
    m.import_from("zemko_trelm_utils.fairness.batch.utils", "constants");
    m.import_from("zemko_trelm_utils.fairness.batch.utils.date_util", "DateUtil");
    m.import_from("zemko_trelm_utils.fairness.batch.utils.python_util", "get");
    m.import_from("zemko_trelm_utils.fairness.batch.utils.sql_utils", "SQLUtils");
    // Named after the module. log_info writes through this logger.
    m.set("logger", rt::call_method(m.get("logging"_id), "getLogger"_id, m.name()));

    // Module globals read at call time through a.global, so rebinding them on the module changes
    // the thresholds.
    m.set("MODEL_ACCURACY_THRESHOLD", rt::floating(0.75));
    m.set("CORRELATION_COEFFICIENT_THRESHOLD", rt::floating(0.15));
    m.set("CUMULATIVE_CORRELATION_COEFFICIENT_THRESHOLD", rt::floating(0.6));
    m.set("BINS_COUNT", rt::integer(10));

    m.cls("CorrelationUtils")
        .classmethod({.name = "build_correlation_identification_model",
                      .params = {{"cls"},
                                 {"data"},
                                 {"features", {}, rt::Kind::list},
                                 {"categorical_features", {}, rt::Kind::list},
                                 {"label_column", {}, rt::Kind::str}},
                      .impl = needs_spark<build_correlation_identification_model>})
        .classmethod({.name = "get_aggregate_coefficients",
                      .params = {{"cls"}, {"coefficient_matrix", {}, rt::Kind::plain, "np.ndarray"}},
                      .impl = get_aggregate_coefficients})
        .classmethod({.name = "find_correlated_attributes",
                      .params = {{"cls"},
                                 {"training_data"},
                                 {"model_details", {}, rt::Kind::dict},
                                 {"protected_attribute", {}, rt::Kind::str}},
                      .impl = needs_spark<find_correlated_attributes>})
        .build();

    m.cls("MappingUtils")
        .classmethod({.name = "find_correlated_maj_min",
                      .params = {{"cls"},
                                 {"training_data"},
                                 {"protected_attribute_details", {}, rt::Kind::dict},
                                 {"correlated_attributes", {}, rt::Kind::list}},
                      .impl = needs_spark<find_correlated_maj_min>})
        .classmethod({.name = "find_maj_min_mapping",
                      .params = {{"cls"},
                                 {"data"},
                                 {"protected_attribute", {}, rt::Kind::str},
                                 {"maj_min", {}, rt::Kind::list},
                                 {"correlated_attributes", {}, rt::Kind::list},
                                 {"categorical_columns", {}, rt::Kind::list}},
                      .impl = needs_spark<find_maj_min_mapping>})
        .classmethod({.name = "get_mapping_for_categorical_corr_attr",
                      .params = {{"cls"}, {"spark_df"}, {"correlated_attribute", {}, rt::Kind::str}},
                      .impl = needs_spark<get_mapping_for_categorical_corr_attr>})
        .classmethod({.name = "get_mapping_for_numerical_corr_attr",
                      .params = {{"cls"}, {"spark_df"}, {"correlated_attribute", {}, rt::Kind::str}},
                      .impl = needs_spark<get_mapping_for_numerical_corr_attr>})
        .classmethod({.name = "get_formatted_correlation_values",
                      .params = {{"cls"}, {"correlation_info", {}, rt::Kind::dict}},
                      .impl = get_formatted_correlation_values})
        .build();
}

}  // namespace

// Registers the module under its dotted name, with its docs, and runs load when it is imported.
RT_MODULE(velquor, "zemko_trelm_utils.fairness.batch.utils.indirect_bias.velquor", velquor_docs::docs, load)
