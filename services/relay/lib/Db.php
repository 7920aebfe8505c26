<?php
declare(strict_types=1);

/**
 * The relay's database connection (PDO: SQLite, MySQL or PostgreSQL, with
 * the same queries): statements with the table prefix, transactions that
 * behave alike on each. The tables themselves are Schema's.
 */
final class Db
{
    public readonly PDO $pdo;
    public readonly string $driver;
    private readonly string $prefix;

    public function __construct(array $cfg)
    {
        $prefix = (string)$cfg['table_prefix'];
        if (!preg_match('/^[A-Za-z0-9_]{0,32}$/', $prefix)) {
            throw new RuntimeException('table_prefix may hold only letters, digits and "_"');
        }
        $this->prefix = $prefix;
        $dsn = (string)$cfg['dsn'];
        $options = [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION, PDO::ATTR_DEFAULT_FETCH_MODE => PDO::FETCH_ASSOC];
        $driver = strtolower(strstr($dsn, ':', true) ?: '');
        if ($driver === 'sqlite') {
            $file = substr($dsn, 7);
            if ($file !== '' && $file !== ':memory:' && !is_dir(dirname($file))) {
                @mkdir(dirname($file), 0700, true);
            }
        }
        if ($driver === 'mysql' && defined('PDO::MYSQL_ATTR_FOUND_ROWS')) {
            // rowCount() of an UPDATE counts matched rows, as the other drivers do.
            $options[PDO::MYSQL_ATTR_FOUND_ROWS] = true;
        }
        // A server database is worth a connection kept per worker (php-fpm):
        // a new PostgreSQL connection costs a process on the database side.
        $persistent = (bool)($cfg['db_persistent'] ?? true) && $driver !== 'sqlite';
        if ($persistent) {
            $options[PDO::ATTR_PERSISTENT] = true;
        }
        $this->pdo = new PDO($dsn, $cfg['db_user'] ?? null, $cfg['db_password'] ?? null, $options);
        $this->driver = $this->pdo->getAttribute(PDO::ATTR_DRIVER_NAME);
        if ($persistent && $this->pdo->inTransaction()) {
            // Left open by a request that died in the middle of one.
            $this->pdo->rollBack();
        }
        if ($this->driver === 'sqlite') {
            $this->pdo->exec('PRAGMA busy_timeout = ' . max(0, (int)$cfg['busy_timeout_ms']));
            $this->pdo->exec('PRAGMA synchronous = NORMAL');
        }
    }

    /** Runs a statement; {p} stands for the table prefix. */
    public function q(string $sql, array $params = []): PDOStatement
    {
        $st = $this->pdo->prepare(str_replace('{p}', $this->prefix, $sql));
        $i = 1;
        foreach ($params as $v) {
            if ($v instanceof Blob) {
                $st->bindValue($i, $v->bytes, PDO::PARAM_LOB);
            } elseif (is_int($v)) {
                $st->bindValue($i, $v, PDO::PARAM_INT);
            } else {
                $st->bindValue($i, (string)$v, PDO::PARAM_STR);
            }
            $i++;
        }
        $st->execute();
        return $st;
    }

    public function row(string $sql, array $params = []): ?array
    {
        $r = $this->q($sql, $params)->fetch();
        return $r === false ? null : $r;
    }

    /**
     * Runs $fn in one transaction. SQLite takes the write lock at the start
     * (BEGIN IMMEDIATE), so two writers never deadlock on a lock upgrade and
     * the busy timeout applies; MySQL and PostgreSQL lock the rows that the
     * statements touch.
     */
    public function tx(callable $fn): mixed
    {
        if ($this->driver === 'sqlite') {
            $this->pdo->exec('BEGIN IMMEDIATE');
        } else {
            $this->pdo->beginTransaction();
        }
        try {
            $result = $fn();
            if ($this->driver === 'sqlite') {
                $this->pdo->exec('COMMIT');
            } else {
                $this->pdo->commit();
            }
            return $result;
        } catch (Throwable $e) {
            try {
                if ($this->driver === 'sqlite') {
                    $this->pdo->exec('ROLLBACK');
                } elseif ($this->pdo->inTransaction()) {
                    $this->pdo->rollBack();
                }
            } catch (Throwable) {
                // The original failure is the one worth reporting.
            }
            throw $e;
        }
    }

    public static function bytes(mixed $v): string
    {
        // PostgreSQL hands out bytea columns as streams.
        return is_resource($v) ? (string)stream_get_contents($v) : (string)$v;
    }

    /** FOR UPDATE where the database has it: SQLite locks the whole database for a write transaction anyway. */
    public function forUpdate(): string
    {
        return $this->driver === 'sqlite' ? '' : ' FOR UPDATE';
    }

    public function prefix(): string
    {
        return $this->prefix;
    }
}
