#include "packlog/store/schema.h"

namespace zelk::packlog::schema {
namespace {

// The value columns go a few to a line, a new line for each answer, as one writes them by hand:
// the statement is what `sqlite3 .schema` shows.
constexpr std::size_t kLineWidth = 84;

std::string valueColumnLines()
{
    std::string text;
    std::string line;
    const fields::Field* previous = nullptr;
    for (const fields::Field* field : fields::stored()) {
        const std::string column =
            std::string(field->name) + (field->kind == fields::Kind::Whole ? " INTEGER," : " REAL,");
        const bool sameAnswer = previous && previous->answer == field->answer;
        if (!line.empty() && (!sameAnswer || line.size() + 1 + column.size() > kLineWidth)) {
            text += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "    " : " ") + column;
        previous = field;
    }
    line.pop_back(); // the last column's comma
    return text + line + "\n";
}

} // namespace

std::string createSql()
{
    return "\nCREATE TABLE answer (\n"
           "    time_ms   INTEGER NOT NULL,\n"
           "    unit      INTEGER NOT NULL,\n"
           "    command   INTEGER NOT NULL,\n"
           "    telegram  BLOB    NOT NULL,\n" +
           valueColumnLines() +
           ");\n"
           "CREATE INDEX answer_by_unit ON answer (unit, command, time_ms);\n"
           "CREATE INDEX answer_by_time ON answer (time_ms);\n"
           "PRAGMA user_version = " + std::to_string(kVersion) + ";\n";
}

} // namespace zelk::packlog::schema
