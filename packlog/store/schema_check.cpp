#include "packlog/store/schema_check.h"

#include "packlog/store/schema.h"
#include "packlog/store/sqlite_connection.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::packlog {
namespace {

// One row of the file's schema: type ("table", "view", "index", "trigger"), name, the table it
// belongs to, and its CREATE statement (empty for SQLite's own indexes of a key).
struct SchemaObject {
    std::string type;
    std::string name;
    std::string table;
    std::string sql;
};

// What packlog makes under one name.
struct OwnObject {
    std::string name; // in packlog's letters
    std::string type;
    std::string sql;  // normalized (sameStatement)
};

std::vector<SchemaObject> schemaOf(sqlite::Connection& db)
{
    std::vector<SchemaObject> objects;
    sqlite::Statement rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master", "open");
    while (rows.step())
        objects.push_back({rows.text(0), rows.text(1), rows.text(2), rows.text(3)});
    return objects;
}

std::string lowerCase(std::string_view text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

bool isNameCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// sql with the double quotes taken from plain names ("aggregate_1m" as aggregate_1m), as
// SQLite's ALTER TABLE ... RENAME writes them into the statement it keeps.
std::string withoutQuotedNames(std::string_view sql)
{
    std::string text;
    for (std::size_t at = 0; at < sql.size(); ++at) {
        const std::size_t close = sql[at] == '"' ? sql.find('"', at + 1) : std::string_view::npos;
        const std::string_view inside = close == std::string_view::npos ? std::string_view() : sql.substr(at + 1, close - at - 1);
        if (!inside.empty() && std::all_of(inside.begin(), inside.end(), isNameCharacter)) {
            text += inside;
            at = close;
        } else {
            text += sql[at];
        }
    }
    return text;
}

// A statement with its layout taken out: plain names unquoted, runs of white space made one
// space, none kept beside a parenthesis, comma or semicolon, and a final semicolon gone. Two
// statements that differ only in how they were laid out (or renamed back) read the same.
std::string normalized(std::string_view sql)
{
    const auto isPunctuation = [](char c) { return c == '(' || c == ')' || c == ',' || c == ';'; };
    std::string text;
    bool space = false;
    for (const char c : withoutQuotedNames(sql)) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            space = true;
            continue;
        }
        if (space && !text.empty() && !isPunctuation(c) && !isPunctuation(text.back()))
            text += ' ';
        space = false;
        text += c;
    }
    while (!text.empty() && text.back() == ';')
        text.pop_back();
    return text;
}

// A name of packlog's raw tier form: "answer_" and eight digits, in any letters.
bool namedLikeDay(std::string_view lowerName)
{
    constexpr std::string_view prefix = "answer_";
    return lowerName.size() == prefix.size() + 8 && lowerName.starts_with(prefix) &&
           std::all_of(lowerName.begin() + prefix.size(), lowerName.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

// What SQLite keeps of packlog's own statements (a fresh file's layout and the journal's
// tables), by lower-case name: made in a private database in memory, so that the file is
// compared with exactly what packlog would have written.
std::map<std::string, OwnObject> ownObjects()
{
    sqlite3* memory = nullptr;
    if (sqlite3_open_v2(":memory:", &memory, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) != SQLITE_OK) {
        sqlite3_close(memory);
        throw StoreError("cannot check a database's layout: SQLite cannot make a database in memory");
    }
    const std::string sql = schema::createSql() + schema::journalCreateSql() + schema::unitMemberTableSql();
    sqlite3_stmt* rows = nullptr;
    const bool made = sqlite3_exec(memory, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
                      sqlite3_prepare_v2(memory, "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL",
                                         -1, &rows, nullptr) == SQLITE_OK;
    std::map<std::string, OwnObject> objects;
    while (made && sqlite3_step(rows) == SQLITE_ROW) {
        const auto column = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(rows, i))); };
        objects[lowerCase(column(1))] = {column(1), column(0), normalized(column(2))};
    }
    sqlite3_finalize(rows);
    sqlite3_close(memory);
    if (!made)
        throw StoreError("cannot check a database's layout: packlog's own statements fail in SQLite");
    return objects;
}

// The view's statement is packlog's when it is the one packlog makes over the days it names,
// whichever days those are (a day's table dropped by hand leaves the view naming it).
bool isOwnRawView(const std::string& sql)
{
    const std::string text = normalized(sql);
    if (text == normalized(schema::rawViewCreateSql({})))
        return true;
    const std::string head = normalized(schema::rawViewCreateSql({schema::kFirstRawDay}));
    const std::string firstTable = schema::rawTableName(schema::kFirstRawDay);
    const std::string prefix = head.substr(0, head.size() - firstTable.size());
    if (!text.starts_with(prefix))
        return false;
    constexpr std::string_view separator = " UNION ALL SELECT * FROM ";
    std::vector<std::int64_t> days;
    for (std::size_t at = prefix.size(); at <= text.size();) {
        const std::size_t end = std::min(text.find(separator, at), text.size());
        const auto day = schema::rawTableDay(std::string_view(text).substr(at, end - at));
        if (!day)
            return false;
        days.push_back(*day);
        at = end + separator.size();
    }
    return normalized(schema::rawViewCreateSql(days)) == text;
}

// "trigger \"copy\" on table \"answer_20261218\"", "view \"answer\"".
std::string described(const SchemaObject& object)
{
    const bool ofTable = object.type == "trigger" || object.type == "index";
    return object.type + " \"" + object.name + "\"" + (ofTable ? " on table \"" + object.table + "\"" : "");
}

// What packlog would make under object's name, when the name is one of packlog's (in any
// letters): its own object, or a day's table.
std::optional<OwnObject> ownUnder(const std::map<std::string, OwnObject>& own, const std::string& lowerName)
{
    if (const auto found = own.find(lowerName); found != own.end())
        return found->second;
    if (!namedLikeDay(lowerName))
        return std::nullopt;
    const auto day = schema::rawTableDay(lowerName);
    return OwnObject {lowerName, "table", day ? normalized(schema::rawTableSql(*day)) : std::string()};
}

// Why an object under one of packlog's names is not packlog's; empty when it is.
std::string problemOfOwnName(const SchemaObject& object, const OwnObject& own)
{
    if (object.name != own.name)
        return described(object) + " takes the name of packlog's " + own.type + " \"" + own.name + "\" in other letters";
    if (own.sql.empty())
        return described(object) + " is named like a day's table of packlog's but names no day";
    if (object.type != own.type)
        return described(object) + " stands where packlog keeps a " + own.type;
    const bool same = own.name == schema::kRawView ? isOwnRawView(object.sql) : normalized(object.sql) == own.sql;
    return same ? std::string() : described(object) + " is not as packlog makes it: its definition differs";
}

// Why object is not packlog's and may not be in its file; empty when it may.
std::string problemOf(const SchemaObject& object, const std::map<std::string, OwnObject>& own)
{
    if (object.type == "trigger")
        return described(object) + " is not packlog's";
    if (object.type == "index" && object.sql.empty())
        return {}; // SQLite's own index of a key or a unique column, which the table's statement shows
    if (const auto ownObject = ownUnder(own, lowerCase(object.name)))
        return problemOfOwnName(object, *ownObject);
    if (object.type == "view")
        return described(object) + " is not packlog's";
    // An index of someone else's on packlog's table changes what packlog's writes do (a unique
    // one makes them drop rows without a word).
    if (object.type == "index" && ownUnder(own, lowerCase(object.table)))
        return described(object) + " is not packlog's";
    return {};
}

// The objects every file of the current layout holds: the view and the aggregate tables (the
// journal makes its own when missing).
std::vector<std::string> requiredNames()
{
    std::vector<std::string> names {std::string(schema::kRawView)};
    for (const schema::AggregateTier& tier : schema::kAggregateTiers) {
        names.emplace_back(tier.table);
        names.emplace_back(tier.recentTable);
    }
    return names;
}

// What follows each refusal of an object: why packlog will not work around it.
constexpr std::string_view kForeignObject = "; packlog opens only files of its own layout, with nothing of anyone else's "
                                            "on its tables or names (remove it with the sqlite3 tool, or use another file)";
constexpr std::string_view kMissingObject = "; the file is not a whole packlog database";

[[noreturn]] void refuse(sqlite::Connection& db, const std::string& problem, std::string_view why = kForeignObject)
{
    throw StoreError("Database \"" + db.path() + "\": cannot open: " + problem + std::string(why));
}

} // namespace

void requireOwnSchema(sqlite::Connection& db)
{
    const std::map<std::string, OwnObject> own = ownObjects();
    std::set<std::string> names;
    for (const SchemaObject& object : schemaOf(db)) {
        if (const std::string problem = problemOf(object, own); !problem.empty())
            refuse(db, problem);
        names.insert(object.name);
    }
    for (const std::string& name : requiredNames())
        if (!names.contains(name))
            refuse(db, own.at(name).type + " \"" + name + "\" is missing", kMissingObject);
}

void requireConvertibleSchema(sqlite::Connection& db)
{
    bool answerTable = false;
    for (const SchemaObject& object : schemaOf(db)) {
        if (object.type == "trigger" || object.type == "view")
            refuse(db, described(object) + " is not packlog's");
        answerTable = answerTable || (object.type == "table" && object.name == "answer");
    }
    if (!answerTable)
        refuse(db, "table \"answer\" of its older layout is missing", kMissingObject);
}

} // namespace zelk::packlog
