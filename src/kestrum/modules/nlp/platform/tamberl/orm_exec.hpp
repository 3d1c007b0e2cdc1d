#pragma once
// ORM execution of the host database: dw_execute_orm and its per-call helpers.
#include "tamberl.hpp"

namespace kestrum::tamberl::orm_exec {

// Returns (DW_Rset, DataFrame, None, None, success); the parameters are those of the Python
// function, in order.
py::tuple dw_execute_orm(py::object self, py::object entity, py::object orm_query_command,
                         py::object orm_command_parameters, py::object dw_action, py::object dw_log_message,
                         py::object sql_column_names, py::object pretty_df_column_names,
                         py::object get_sql_column_names_from_rset, py::object max_retries,
                         py::object retries_sleep_seconds, py::object log_level, py::object log_sql_command,
                         py::object log_rset, py::object log_rset_df, py::object log_column_separator,
                         py::object use_db_query_if_available, py::object results_row_limit,
                         py::object readable_df_values_with_entity_names, py::object execute_command,
                         py::object execute_mutable_command, py::object timeout_ms, py::object session,
                         py::object commit_session);

}  // namespace kestrum::tamberl::orm_exec
