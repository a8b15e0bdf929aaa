#pragma once

#include <string>
#include <string_view>

/// How the mapper turns record type and field names into table, column and index names.
namespace velk::orm {

/// Lower snake case with an initialism as one word: "StorageID" -> "storage_id", "ID" -> "id".
std::string SnakeCase(std::string_view name);

/// The English plural of a lower-case word: "file" -> "files", "box" -> "boxes", "entry" -> "entries".
std::string Plural(std::string_view word);

/// The table of a record type: "File" -> "files", "Storage" -> "storages".
std::string TableName(std::string_view type_name);

/// A table or column name in grave accents.
std::string Quote(std::string_view name);

/// A column name inside an index's column list: quoted only when it is letters and digits alone.
std::string QuoteIndexColumn(std::string_view name);

/// "idx_<table>_<column>" with every run of characters other than ASCII letters and digits made one underscore.
std::string IndexName(std::string_view table, std::string_view column);

}  // namespace velk::orm
