// The SQL peer of a run past a memory budget: DuckDB keeps the first line of each key (the
// text before the first "|", lower-cased) in input order, within `memory_limit`, spilling to
// $TMPDIR past it.   node dedup.mjs BASE OUTPUT LIMIT   (LIMIT as DuckDB takes it: 1GB)
import { DuckDBInstance } from '@duckdb/node-api';

const [base, output, limit] = process.argv.slice(2);
const quoted = (text) => `'${text.replaceAll("'", "''")}'`;
const db = await DuckDBInstance.create(':memory:', {
    memory_limit: limit,
    temp_directory: process.env.TMPDIR || '/tmp',
    preserve_insertion_order: 'true',
});
const connection = await db.connect();
await connection.run(`
    COPY (
        SELECT line FROM (
            SELECT line, row_number() OVER () AS n
            FROM read_csv(${quoted(base)}, columns = {'line': 'VARCHAR'}, header = false,
                          delim = '\\0', quote = '', escape = '', auto_detect = false))
        QUALIFY row_number() OVER (PARTITION BY lower(split_part(line, '|', 1)) ORDER BY n) = 1
        ORDER BY n)
    TO ${quoted(output)} (FORMAT csv, header false, quote '', delimiter '\\0')`);
