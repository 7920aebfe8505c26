<?php
// Velmora relay: the web service through which copies of the program that
// are not on one local network reach each other. Every copy polls it; it
// keeps presence per group, stores messages for their recipients and holds
// file data between an uploading and a downloading copy.
//
// One endpoint: api.php?a=ACTION[&...]. Every request carries the headers
// X-VL-Key (the relay's access key), X-VL-Id (the caller's user id) and
// X-VL-Secret (the caller's secret, bound to the id the first time the id is
// seen). Answers are JSON objects, failures {"error": "..."}; only download
// answers carry raw bytes.
//
// Storage: PDO for users, messages and the state of transfers. SQLite by
// default; MySQL and PostgreSQL work with the same queries (only the column
// types of the schema differ). File bytes live in one ring file per transfer
// in the data folder, or in the database (file_store). Settings: config.php
// beside this file, over the defaults in config.example.php.

declare(strict_types=1);

const VL_SCHEMA_VERSION = 3;
const VL_ID_PATTERN = '/^[A-Za-z0-9._-]{1,64}$/';
const VL_MAX_SECRET = 256;
const VL_MAX_PRESENCE_BODY = 16384;
const VL_MAX_TEXT = 100;        // characters of a name, host or group
const VL_MAX_PEERS = 1000;      // users listed per poll
const VL_MIN_ROOM = 65536;      // an upload that waits for room wants at least this much
const VL_RING_MAGIC = "VLRING1\n";
const VL_RING_HEADER = 16;      // magic and the ring's size (64-bit, big-endian)

/** A refusal that becomes an HTTP answer with {"error": ...} and extra members. */
final class RelayError extends Exception
{
    public function __construct(public readonly int $status, string $message, public readonly array $extra = [])
    {
        parent::__construct($message);
    }
}

/** Bytes to be bound as a binary parameter. */
final class Blob
{
    public function __construct(public readonly string $bytes)
    {
    }
}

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

    /** Returns the meta rows (name => value), making or updating the schema when needed. */
    public function meta(): array
    {
        try {
            $rows = $this->q('SELECT mkey, mval FROM {p}meta')->fetchAll();
        } catch (PDOException) {
            $this->createSchema();
            $rows = $this->q('SELECT mkey, mval FROM {p}meta')->fetchAll();
        }
        $meta = [];
        foreach ($rows as $r) {
            $meta[$r['mkey']] = (int)$r['mval'];
        }
        if (($meta['schema'] ?? 0) < VL_SCHEMA_VERSION) {
            $this->upgradeSchema($meta['schema'] ?? 0);
            $meta['schema'] = VL_SCHEMA_VERSION;
        }
        return $meta;
    }

    /** Brings the tables of an older version up to date; a request that comes at the same time may do it too. */
    private function upgradeSchema(int $from): void
    {
        if ($from < 2) {
            $id = $this->driver === 'mysql' ? 'VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin' : 'VARCHAR(64)';
            foreach ([
                "ALTER TABLE {p}msgs ADD COLUMN sender $id NOT NULL DEFAULT ''",
                'CREATE INDEX {p}msgs_sender ON {p}msgs (recipient, sender)',
            ] as $sql) {
                try {
                    $this->q($sql);
                } catch (PDOException) {
                    // Done already by another request.
                }
            }
            $this->createRates();
        }
        if ($from < 3) {
            try {
                // Where a transfer began: 0, or the offset a resumed one starts from.
                $this->q('ALTER TABLE {p}files ADD COLUMN began BIGINT NOT NULL DEFAULT 0');
            } catch (PDOException) {
                // Done already by another request.
            }
        }
        $this->q("UPDATE {p}meta SET mval = ? WHERE mkey = 'schema' AND mval < ?", [VL_SCHEMA_VERSION, VL_SCHEMA_VERSION]);
    }

    /** Counters per address and hour (new user ids). */
    private function createRates(): void
    {
        $opts = $this->driver === 'mysql' ? ' ENGINE=InnoDB DEFAULT CHARSET=utf8mb4' : '';
        $this->q("CREATE TABLE IF NOT EXISTS {p}rates (
            rkey VARCHAR(80) NOT NULL,
            slot BIGINT NOT NULL,
            n BIGINT NOT NULL,
            PRIMARY KEY (rkey, slot))$opts");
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

    private function createSchema(): void
    {
        $mysql = $this->driver === 'mysql';
        $id = $mysql ? 'VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin' : 'VARCHAR(64)';
        $text = $mysql ? 'MEDIUMTEXT' : 'TEXT';
        $blob = match ($this->driver) {
            'pgsql' => 'BYTEA',
            'mysql' => 'LONGBLOB',
            default => 'BLOB',
        };
        $opts = $mysql ? ' ENGINE=InnoDB DEFAULT CHARSET=utf8mb4' : '';
        if ($this->driver === 'sqlite') {
            $this->pdo->exec('PRAGMA journal_mode = WAL');
        }
        if ($this->driver === 'pgsql') {
            // PostgreSQL's CREATE ... IF NOT EXISTS fails when two requests
            // run it at once: the first request to come makes the tables in
            // one transaction, the others wait for it (DDL is transactional
            // there) and then find them.
            $this->pdo->beginTransaction();
            try {
                $this->q("SELECT pg_advisory_xact_lock(hashtext('velmora relay schema {p}'))");
                $this->createTables($id, $text, $blob, $opts);
                $this->pdo->commit();
            } catch (Throwable $e) {
                $this->pdo->rollBack();
                throw $e;
            }
            return;
        }
        $this->createTables($id, $text, $blob, $opts);
    }

    private function createTables(string $id, string $text, string $blob, string $opts): void
    {
        // secret_hash is '' for an id that has only received messages so
        // far; seen is the time of the last poll, 0 once departed or stale;
        // next_seq is the last "seq" given to a message for this user.
        $this->q("CREATE TABLE IF NOT EXISTS {p}users (
            id $id NOT NULL PRIMARY KEY,
            secret_hash VARCHAR(64) NOT NULL,
            next_seq BIGINT NOT NULL,
            last_used BIGINT NOT NULL,
            seen BIGINT NOT NULL,
            name VARCHAR(255) NOT NULL,
            host VARCHAR(255) NOT NULL,
            status INTEGER NOT NULL,
            grp VARCHAR(255) NOT NULL)$opts");
        $this->q("CREATE TABLE IF NOT EXISTS {p}msgs (
            recipient $id NOT NULL,
            seq BIGINT NOT NULL,
            created BIGINT NOT NULL,
            data $text NOT NULL,
            sender $id NOT NULL DEFAULT '',
            PRIMARY KEY (recipient, seq))$opts");
        // base: the receiver's download offset (bytes before it are dropped);
        // held: the end of what was uploaded, counted from the file's start;
        // began: where the first upload started (0, or where a resume does).
        $this->q("CREATE TABLE IF NOT EXISTS {p}files (
            fid $id NOT NULL PRIMARY KEY,
            uploader $id NOT NULL,
            recipient $id NOT NULL,
            total BIGINT NOT NULL,
            base BIGINT NOT NULL,
            held BIGINT NOT NULL,
            done INTEGER NOT NULL,
            updated BIGINT NOT NULL,
            began BIGINT NOT NULL DEFAULT 0)$opts");
        $this->q("CREATE TABLE IF NOT EXISTS {p}chunks (
            fid $id NOT NULL,
            off BIGINT NOT NULL,
            len BIGINT NOT NULL,
            data $blob NOT NULL,
            PRIMARY KEY (fid, off))$opts");
        $this->q("CREATE TABLE IF NOT EXISTS {p}meta (
            mkey VARCHAR(32) NOT NULL PRIMARY KEY,
            mval BIGINT NOT NULL)$opts");
        $this->createRates();
        // MySQL has no CREATE INDEX IF NOT EXISTS: an index that is already
        // there fails, which is fine.
        foreach ([
            'CREATE INDEX {p}users_grp ON {p}users (grp, seen)',
            'CREATE INDEX {p}msgs_created ON {p}msgs (created)',
            'CREATE INDEX {p}files_updated ON {p}files (updated)',
            'CREATE INDEX {p}files_uploader ON {p}files (uploader)',
            'CREATE INDEX {p}msgs_sender ON {p}msgs (recipient, sender)',
        ] as $sql) {
            if ($this->driver === 'pgsql') {
                // A failed statement would end the transaction there.
                $this->q(str_replace('CREATE INDEX', 'CREATE INDEX IF NOT EXISTS', $sql));
                continue;
            }
            try {
                $this->q($sql);
            } catch (PDOException) {
            }
        }
        foreach (['schema' => VL_SCHEMA_VERSION, 'cleanup' => 0] as $k => $v) {
            try {
                $this->q('INSERT INTO {p}meta (mkey, mval) VALUES (?, ?)'
                    . ($this->driver === 'pgsql' ? ' ON CONFLICT DO NOTHING' : ''), [$k, $v]);
            } catch (PDOException) {
                // Another request made it first.
            }
        }
    }
}

/**
 * Where the bytes of a transfer wait between upload and download: at most
 * room() bytes from the receiver's offset (base) on. The database keeps base
 * and held; a store only keeps bytes.
 */
interface ByteStore
{
    /** How many bytes this transfer may hold ahead of the receiver. */
    public function room(string $fid, int $total): int;

    /** Puts bytes at file offset $start; the caller keeps it within [base, base + room). */
    public function write(string $fid, int $total, int $start, string $bytes): void;

    /** $len bytes from file offset $start; all of them were written before. */
    public function read(string $fid, int $start, int $len): string;

    /** The receiver has everything before $offset. */
    public function release(string $fid, int $offset): void;

    public function drop(string $fid): void;

    /** Its writes belong in the database transaction that moves held. */
    public function inDatabase(): bool;

    /** Runs $fn while no other upload of this transfer runs (for stores outside the database). */
    public function exclusive(string $fid, callable $fn): mixed;
}

/**
 * One file per transfer in the data folder, used as a ring: file offset o
 * lives at o modulo the ring's size. The size is written in the file's
 * header when the file is made, so that a later change of max_buffer does
 * not move bytes that are already held.
 */
final class RingFiles implements ByteStore
{
    public function __construct(private readonly string $dir, private readonly string $prefix, private readonly int $maxBuffer)
    {
    }

    private function path(string $fid): string
    {
        // Hashed: an id may be "." or "..", and relays with other prefixes may share the folder.
        return $this->dir . '/' . hash('sha256', $this->prefix . "\0" . $fid) . '.ring';
    }

    /** @var array<string, resource> ring files this request holds locked (exclusive()) */
    private array $locked = [];

    /** Opens (and when $create makes) the file, without reading it. */
    private function handle(string $fid, bool $create): mixed
    {
        $path = $this->path($fid);
        $h = @fopen($path, $create ? 'c+b' : 'rb');
        if ($h === false && $create) {
            if (!is_dir($this->dir) && !@mkdir($this->dir, 0700, true) && !is_dir($this->dir)) {
                throw new RuntimeException("cannot make the data folder $this->dir");
            }
            $h = @fopen($path, 'c+b');
            if ($h === false) {
                throw new RuntimeException("cannot open $path for writing");
            }
        }
        if ($h !== false && $create) {
            // Other users of the machine have no business with the bytes in transit.
            @chmod($path, 0600);
        }
        return $h === false ? null : $h;
    }

    /**
     * @return array{resource, int, bool}|null the open file, its ring size and
     * whether the caller closes it; null for a file not made yet.
     */
    private function open(string $fid, bool $create, int $total = 0): ?array
    {
        $own = !isset($this->locked[$fid]);
        $h = $own ? $this->handle($fid, $create) : $this->locked[$fid];
        if ($h === null) {
            return null;
        }
        rewind($h);
        $head = (string)fread($h, VL_RING_HEADER);
        if (strlen($head) === VL_RING_HEADER && str_starts_with($head, VL_RING_MAGIC)) {
            return [$h, unpack('J', substr($head, 8))[1], $own];
        }
        if ($head === '' && !$create) {
            // Made by exclusive(), nothing written yet.
            if ($own) {
                fclose($h);
            }
            return null;
        }
        if (!$create || $head !== '') {
            if ($own) {
                fclose($h);
            }
            throw new RuntimeException($this->path($fid) . ' is not a ring file');
        }
        $size = $this->ringSize($total);
        fwrite($h, VL_RING_MAGIC . pack('J', $size));
        return [$h, $size, $own];
    }

    /**
     * Runs $fn with the transfer's ring file locked (flock, which NFS passes
     * on to the other servers), so that uploads of one transfer take turns
     * without holding the database's locks while they write.
     */
    public function exclusive(string $fid, callable $fn): mixed
    {
        $h = $this->handle($fid, true);
        if (!flock($h, LOCK_EX)) {
            fclose($h);
            throw new RuntimeException('cannot lock ' . $this->path($fid));
        }
        $this->locked[$fid] = $h;
        try {
            return $fn();
        } finally {
            unset($this->locked[$fid]);
            // Closing the only handle of the file lets go of the lock (also
            // of a POSIX lock, as NFS uses them).
            fclose($h);
        }
    }

    private function ringSize(int $total): int
    {
        return max(1, min($this->maxBuffer, $total));
    }

    public function room(string $fid, int $total): int
    {
        $ring = $this->open($fid, false);
        if ($ring === null) {
            return $this->ringSize($total);
        }
        if ($ring[2]) {
            fclose($ring[0]);
        }
        return $ring[1];
    }

    public function write(string $fid, int $total, int $start, string $bytes): void
    {
        [$h, $size, $own] = $this->open($fid, true, $total);
        try {
            $done = 0;
            $n = strlen($bytes);
            while ($done < $n) {
                $pos = ($start + $done) % $size;
                $piece = min($n - $done, $size - $pos);
                if (fseek($h, VL_RING_HEADER + $pos) !== 0
                    || fwrite($h, $done === 0 && $piece === $n ? $bytes : substr($bytes, $done, $piece)) !== $piece) {
                    throw new RuntimeException('cannot write to ' . $this->path($fid));
                }
                $done += $piece;
            }
            // Written through to the page cache: a request that dies after
            // this point leaves the bytes for the next one to read.
            fflush($h);
        } finally {
            if ($own) {
                fclose($h);
            }
        }
    }

    public function read(string $fid, int $start, int $len): string
    {
        if ($len <= 0) {
            return '';
        }
        $ring = $this->open($fid, false);
        if ($ring === null) {
            throw new RuntimeException('the data of transfer ' . $fid . ' is missing');
        }
        [$h, $size, $own] = $ring;
        try {
            $out = '';
            while (strlen($out) < $len) {
                $pos = ($start + strlen($out)) % $size;
                $piece = min($len - strlen($out), $size - $pos);
                $got = stream_get_contents($h, $piece, VL_RING_HEADER + $pos);
                if ($got === false) {
                    throw new RuntimeException('cannot read ' . $this->path($fid));
                }
                // Never written (a sparse hole) reads as zeros or ends early.
                $out .= str_pad($got, $piece, "\0");
            }
            return $out;
        } finally {
            if ($own) {
                fclose($h);
            }
        }
    }

    public function release(string $fid, int $offset): void
    {
        // The ring reuses the space: nothing to do.
    }

    public function drop(string $fid): void
    {
        @unlink($this->path($fid));
    }

    public function inDatabase(): bool
    {
        return false;
    }
}

/** The bytes as rows of the database, one per upload (for several servers without a shared folder). */
final class DbChunks implements ByteStore
{
    public function __construct(private readonly Db $db, private readonly int $maxBuffer)
    {
    }

    public function room(string $fid, int $total): int
    {
        return $this->maxBuffer;
    }

    /** Puts bytes at $start, cutting back the chunks they overlap. */
    public function write(string $fid, int $total, int $start, string $bytes): void
    {
        $end = $start + strlen($bytes);
        $over = $this->db->q('SELECT off, len FROM {p}chunks WHERE fid = ? AND off < ? AND off + len > ? ORDER BY off',
            [$fid, $end, $start])->fetchAll();
        $keep = [];
        foreach ($over as $c) {
            $off = (int)$c['off'];
            $len = (int)$c['len'];
            if ($off < $start || $off + $len > $end) {
                $old = Db::bytes($this->db->row('SELECT data FROM {p}chunks WHERE fid = ? AND off = ?', [$fid, $off])['data']);
                if ($off < $start) {
                    $keep[$off] = substr($old, 0, $start - $off);
                }
                if ($off + $len > $end) {
                    $keep[$end] = substr($old, $end - $off);
                }
            }
        }
        if ($over) {
            $this->db->q('DELETE FROM {p}chunks WHERE fid = ? AND off < ? AND off + len > ?', [$fid, $end, $start]);
        }
        $keep[$start] = $bytes;
        foreach ($keep as $off => $piece) {
            if ($piece !== '' || $off === $start) {
                $this->db->q('INSERT INTO {p}chunks (fid, off, len, data) VALUES (?, ?, ?, ?)',
                    [$fid, $off, strlen($piece), new Blob($piece)]);
            }
        }
    }

    public function read(string $fid, int $start, int $len): string
    {
        $end = $start + $len;
        $out = '';
        if ($len <= 0) {
            return $out;
        }
        $st = $this->db->q('SELECT off, data FROM {p}chunks WHERE fid = ? AND off < ? AND off + len > ? ORDER BY off',
            [$fid, $end, $start]);
        $pos = $start;
        while (($c = $st->fetch()) !== false) {
            $off = (int)$c['off'];
            if ($off > $pos) {
                break; // never happens while the chunks are contiguous
            }
            $piece = substr(Db::bytes($c['data']), $pos - $off, $end - $pos);
            $out .= $piece;
            $pos += strlen($piece);
        }
        $st->closeCursor();
        return $out;
    }

    public function release(string $fid, int $offset): void
    {
        $this->db->q('DELETE FROM {p}chunks WHERE fid = ? AND off + len <= ?', [$fid, $offset]);
    }

    public function drop(string $fid): void
    {
        $this->db->q('DELETE FROM {p}chunks WHERE fid = ?', [$fid]);
    }

    public function inDatabase(): bool
    {
        return true;
    }

    public function exclusive(string $fid, callable $fn): mixed
    {
        // The transaction's row lock does it.
        return $fn();
    }
}

final class Relay
{
    private int $now;

    public function __construct(private readonly Db $db, private readonly ByteStore $store, private readonly array $cfg,
        private readonly string $id, private readonly string $address = '')
    {
        $this->now = time();
    }

    private function c(string $name): int
    {
        return (int)$this->cfg[$name];
    }

    // ---- identity -------------------------------------------------------

    /** Binds the secret to the id on first sight; afterwards it must match. */
    public function authenticate(string $secret): void
    {
        $hash = hash('sha256', $secret);
        $row = $this->userRow($this->id);
        if ($row === null || $row['secret_hash'] === '') {
            $this->countNewId();
        }
        if ($row === null) {
            try {
                $this->insertUser($this->id, $hash);
            } catch (PDOException) {
                // Made by a request that came at the same time: a poll of
                // this id, or a send to it that made an empty row.
            }
            $row = $this->userRow($this->id);
        } elseif ($this->now - (int)$row['last_used'] >= 60 && $row['secret_hash'] !== '') {
            $this->db->q('UPDATE {p}users SET last_used = ? WHERE id = ?', [$this->now, $this->id]);
        }
        if ($row !== null && $row['secret_hash'] === '') {
            // The id was known only as a recipient until now: the first
            // caller binds its secret, in one statement, so that of two at
            // once exactly one wins.
            $this->db->q("UPDATE {p}users SET secret_hash = ?, last_used = ? WHERE id = ? AND secret_hash = ''",
                [$hash, $this->now, $this->id]);
            $row = $this->userRow($this->id);
        }
        if ($row === null || !hash_equals((string)$row['secret_hash'], $hash)) {
            throw new RelayError(403, 'This user id is registered with another secret');
        }
    }

    /**
     * Counts one more user id registered from the caller's address in this
     * hour, refusing it past max_new_ids_per_hour. IPv6 addresses count per
     * /64, the block one connection usually has to itself.
     */
    private function countNewId(): void
    {
        $limit = $this->c('max_new_ids_per_hour');
        if ($limit <= 0 || $this->address === '') {
            return;
        }
        $key = 'ids:' . address_block($this->address);
        $slot = intdiv($this->now, 3600);
        $n = $this->db->tx(function () use ($key, $slot) {
            if ($this->db->q('UPDATE {p}rates SET n = n + 1 WHERE rkey = ? AND slot = ?', [$key, $slot])->rowCount() === 0) {
                $this->db->q('INSERT INTO {p}rates (rkey, slot, n) VALUES (?, ?, 1)', [$key, $slot]);
            }
            return (int)$this->db->row('SELECT n FROM {p}rates WHERE rkey = ? AND slot = ?', [$key, $slot])['n'];
        });
        if ($n > $limit) {
            throw new RelayError(429, "Too many new user ids from your address in this hour (at most $limit): try again later");
        }
    }

    private function userRow(string $id): ?array
    {
        return $this->db->row('SELECT secret_hash, last_used FROM {p}users WHERE id = ?', [$id]);
    }

    private function insertUser(string $id, string $hash): void
    {
        $this->db->q("INSERT INTO {p}users (id, secret_hash, next_seq, last_used, seen, name, host, status, grp)
                      VALUES (?, ?, 0, ?, 0, '', '', 0, '')", [$id, $hash, $this->now]);
    }

    // ---- expiry ---------------------------------------------------------

    /** Drops what has expired, at most once per cleanup_interval over all requests. */
    public function cleanup(array $meta): void
    {
        $last = $meta['cleanup'] ?? 0;
        if ($this->now - $last < $this->c('cleanup_interval')) {
            return;
        }
        // Only the request whose update wins does the work.
        if ($this->db->q("UPDATE {p}meta SET mval = ? WHERE mkey = 'cleanup' AND mval = ?", [$this->now, $last])->rowCount() !== 1) {
            return;
        }
        $now = $this->now;
        $this->db->tx(function () use ($now) {
            $this->db->q("UPDATE {p}users SET seen = 0, name = '', host = '', grp = '' WHERE seen > 0 AND seen < ?",
                [$now - $this->c('user_expiry')]);
            $this->db->q('DELETE FROM {p}msgs WHERE created < ?', [$now - $this->c('message_expiry')]);
            $this->db->q('DELETE FROM {p}users WHERE last_used < ? AND id <> ? AND NOT EXISTS
                          (SELECT 1 FROM {p}msgs m WHERE m.recipient = {p}users.id)',
                [$now - $this->c('identity_expiry'), $this->id]);
            $old = $now - $this->c('file_expiry');
            foreach ($this->db->q('SELECT fid FROM {p}files WHERE updated < ?', [$old])->fetchAll() as $f) {
                $this->store->drop((string)$f['fid']);
            }
            $this->db->q('DELETE FROM {p}files WHERE updated < ?', [$old]);
            $this->db->q('DELETE FROM {p}rates WHERE slot < ?', [intdiv($now, 3600) - 1]);
        });
        // Each user who waited leaves slot files; those unused for an hour go.
        foreach (glob((string)$this->cfg['data_dir'] . '/waits/u*.lock') ?: [] as $path) {
            $mtime = @filemtime($path);
            if ($mtime !== false && $mtime < $now - 3600) {
                remove_slot($path);
            }
        }
    }

    // ---- presence and messages ------------------------------------------

    public function poll(): string
    {
        $body = json_body(VL_MAX_PRESENCE_BODY, true);
        $name = text_member($body, 'name');
        $host = text_member($body, 'host');
        $group = text_member($body, 'group');
        $status = is_int($body['status'] ?? null) ? max(0, min(255, $body['status'])) : 0;
        $ack = is_int($body['ack'] ?? null) ? $body['ack'] : 0;
        $wait = isset($_GET['wait']) ? min(query_int('wait'), max(0, $this->c('max_poll_wait'))) : 0;

        $this->db->tx(function () use ($name, $host, $group, $status, $ack) {
            $this->db->q('UPDATE {p}users SET name = ?, host = ?, status = ?, grp = ?, seen = ?, last_used = ? WHERE id = ?',
                [$name, $host, $status, $group, $this->now, $this->now, $this->id]);
            if ($ack > 0) {
                $this->db->q('DELETE FROM {p}msgs WHERE recipient = ? AND seq <= ?', [$this->id, $ack]);
            }
        });

        $msgs = $this->pendingMessages();
        if (!$msgs && $wait > 0 && $this->awaitMessage($wait)) {
            $msgs = $this->pendingMessages();
        }

        $peers = [];
        $st = $this->db->q('SELECT id, name, host, status FROM {p}users
                            WHERE grp = ? AND seen >= ? AND status <> 3 AND id <> ? ORDER BY id LIMIT ?',
            [$group, $this->now - $this->c('peer_window'), $this->id, VL_MAX_PEERS]);
        foreach ($st->fetchAll() as $r) {
            $peers[] = ['id' => (string)$r['id'], 'name' => (string)$r['name'], 'host' => (string)$r['host'],
                'status' => (int)$r['status']];
        }
        // max_chunk tells newer clients how large an upload may be,
        // upload_ahead how many chunks past what is held they may send,
        // resume that a transfer may begin past offset 0 (start=N).
        return '{"msgs":[' . implode(',', $msgs) . '],"peers":' . encode_json($peers)
            . ',"max_chunk":' . $this->c('max_chunk')
            . ($this->uploadAhead() > 0 ? ',"upload_ahead":' . $this->uploadAhead() : '')
            . ',"resume":1}';
    }

    /** The caller's undelivered messages, as JSON texts (the stored text is JSON already). */
    private function pendingMessages(): array
    {
        $msgs = [];
        $bytes = 0;
        $st = $this->db->q('SELECT seq, data FROM {p}msgs WHERE recipient = ? ORDER BY seq LIMIT ?',
            [$this->id, $this->c('poll_max_msgs')]);
        while (($r = $st->fetch()) !== false) {
            $data = (string)$r['data'];
            if ($msgs && $bytes + strlen($data) > $this->c('poll_max_bytes')) {
                break;
            }
            $bytes += strlen($data);
            $msgs[] = '{"seq":' . (int)$r['seq'] . ',"data":' . $data . '}';
        }
        $st->closeCursor();
        return $msgs;
    }

    /**
     * Holds a poll that found nothing for up to $seconds, until a message
     * for the caller arrives; true when one did. Every waiting poll keeps a
     * PHP worker busy, so only max_waiting_polls of them wait at once (one
     * locked slot file each in data_dir); the others answer at once.
     */
    private function awaitMessage(int $seconds): bool
    {
        $slot = $this->waitSlot();
        if ($slot === null) {
            return false;
        }
        try {
            $deadline = microtime(true) + $seconds;
            $found = $this->db->driver === 'pgsql' ? $this->awaitNotify($deadline) : $this->awaitRow($deadline);
        } finally {
            fclose($slot);
        }
        $this->now = time();
        return $found;
    }

    private function hasMessage(): bool
    {
        return $this->db->row('SELECT seq FROM {p}msgs WHERE recipient = ? LIMIT 1', [$this->id]) !== null;
    }

    /** Looks for a message every 20 ms: one read of an index, which SQLite answers from its cache. */
    private function awaitRow(float $deadline): bool
    {
        while (microtime(true) < $deadline) {
            usleep((int)min(20000, max(1000, ($deadline - microtime(true)) * 1e6)));
            if ($this->hasMessage()) {
                return true;
            }
        }
        return false;
    }

    /** PostgreSQL tells of a new message itself (send() notifies the recipient's channel). */
    private function awaitNotify(float $deadline): bool
    {
        $channel = $this->channel($this->id);
        $this->db->pdo->exec("LISTEN $channel");
        try {
            // A message sent before LISTEN took effect notified nobody.
            if ($this->hasMessage()) {
                return true;
            }
            while (($left = $deadline - microtime(true)) > 0) {
                if ($this->db->pdo->pgsqlGetNotify(PDO::FETCH_ASSOC, (int)ceil($left * 1000)) !== false
                    && $this->hasMessage()) {
                    return true;
                }
            }
            return false;
        } finally {
            // The connection outlives the request (db_persistent).
            $this->db->pdo->exec("UNLISTEN $channel");
        }
    }

    /** The PostgreSQL notification channel of a recipient. */
    private function channel(string $id): string
    {
        return '"vl' . substr(hash('sha256', $this->db->prefix() . "\0" . $id), 0, 40) . '"';
    }

    /** How many chunks past what is held an upload may be sent. */
    private function uploadAhead(): int
    {
        // Each such upload keeps a worker while it waits for the ones
        // before it: php -S has too few of them.
        if (PHP_SAPI === 'cli-server' && (int)getenv('PHP_CLI_SERVER_WORKERS') < 8) {
            return 0;
        }
        return max(0, $this->c('upload_ahead'));
    }

    /** A locked slot file for one waiting poll, or null when all max_waiting_polls are taken. */
    private function waitSlot(): mixed
    {
        $slots = $this->c('max_waiting_polls');
        if (PHP_SAPI === 'cli-server') {
            // php -S: each of its few workers serves one request at a time.
            $slots = min($slots, intdiv((int)getenv('PHP_CLI_SERVER_WORKERS'), 8));
        }
        return lock_slot((string)$this->cfg['data_dir'] . '/polls', '', $slots);
    }

    /**
     * Locked slot files for one download or upload that waits for the other
     * side of its transfer: one of the caller's own max_waiting_transfers_per_user
     * and one of max_waiting_transfers in all (over every request that
     * shares data_dir), or null when either kind is taken.
     * @return array<resource>|null
     */
    private function transferSlot(): ?array
    {
        $all = max(0, $this->c('max_waiting_transfers'));
        if (PHP_SAPI === 'cli-server') {
            $all = min($all, intdiv((int)getenv('PHP_CLI_SERVER_WORKERS'), 2));
        }
        $mine = min($all, max(0, $this->c('max_waiting_transfers_per_user')));
        if ($mine <= 0) {
            return null;
        }
        $dir = (string)$this->cfg['data_dir'] . '/waits';
        $own = lock_slot($dir, self::userSlotStem($this->db->prefix(), $this->id), $mine);
        if ($own === null) {
            return null;
        }
        $any = lock_slot($dir, 'all-', $all);
        if ($any === null) {
            fclose($own);
            return null;
        }
        return [$own, $any];
    }

    /** The names of one user's slot files begin with this. */
    private static function userSlotStem(string $prefix, string $id): string
    {
        return 'u' . substr(hash('sha256', $prefix . "\0" . $id), 0, 32) . '-';
    }

    public function send(): array
    {
        $body = json_body($this->c('max_message'), false);
        $to = $body->to ?? null;
        if (!is_string($to) || !preg_match(VL_ID_PATTERN, $to)) {
            throw new RelayError(400, 'Missing or invalid recipient "to"');
        }
        $data = $body->data ?? null;
        if (!$data instanceof stdClass) {
            throw new RelayError(400, 'Missing message object "data"');
        }
        // The sender is who called, whatever the message claims.
        $data->from = $this->id;
        $text = encode_json($data);

        // A recipient that has never called gets its row (and seq counter) now.
        if ($this->userRow($to) === null) {
            try {
                $this->insertUser($to, '');
            } catch (PDOException) {
            }
        }
        $seq = $this->db->tx(function () use ($to, $text) {
            // The update locks the recipient's row until the commit, so
            // concurrent senders get distinct, increasing numbers.
            $this->db->q('UPDATE {p}users SET next_seq = next_seq + 1 WHERE id = ?', [$to]);
            $seq = (int)$this->db->row('SELECT next_seq FROM {p}users WHERE id = ?', [$to])['next_seq'];
            // One sender may fill only a part of a recipient's queue, so
            // that others still get through.
            $mine = (int)$this->db->row('SELECT COUNT(*) AS n FROM {p}msgs WHERE recipient = ? AND sender = ?',
                [$to, $this->id])['n'];
            $limit = $this->c('max_pending_per_sender');
            if ($limit > 0 && $mine >= $limit) {
                throw new RelayError(429, "You have $mine undelivered messages for this recipient (at most $limit): "
                    . 'wait until the recipient fetches them');
            }
            $pending = (int)$this->db->row('SELECT COUNT(*) AS n FROM {p}msgs WHERE recipient = ?', [$to])['n'];
            if ($pending >= $this->c('max_pending')) {
                throw new RelayError(507, 'The recipient has too many undelivered messages');
            }
            $this->db->q('INSERT INTO {p}msgs (recipient, seq, created, data, sender) VALUES (?, ?, ?, ?, ?)',
                [$to, $seq, $this->now, $text, $this->id]);
            if ($this->db->driver === 'pgsql') {
                // Wakes the recipient's waiting poll at the commit.
                $this->db->q('NOTIFY ' . $this->channel($to));
            }
            return $seq;
        });
        return ['ok' => true, 'seq' => $seq];
    }

    public function depart(): array
    {
        $this->db->q('UPDATE {p}users SET seen = 0 WHERE id = ?', [$this->id]);
        return ['ok' => true];
    }

    // ---- files ------------------------------------------------------------

    /**
     * Stores bytes [offset, offset + n) of a transfer. Bytes the relay holds
     * already are replaced, never appended; an offset past what it holds is
     * a gap (409 with what it holds). When the receiver lags by max_buffer
     * bytes, the request waits up to upload_wait seconds for room, then keeps
     * what fits; 409 with the unchanged size if nothing did. With ahead=1 an
     * offset past what is held, by at most upload_ahead chunks, waits up to
     * a second for the uploads before it (several uploads of a transfer
     * under way at once), then is a gap. With start=N a sender that resumes
     * makes the transfer at offset N: the receiver has the bytes before it.
     */
    public function upload(): array
    {
        $fid = query_id('fid');
        $to = query_id('to');
        $size = query_int('size');
        $offset = query_int('offset');
        $start = isset($_GET['start']) ? query_int('start') : 0;
        $ahead = ($_GET['ahead'] ?? '') === '1';
        $data = read_body($this->c('max_chunk'));
        if ($offset + strlen($data) > $size) {
            throw new RelayError(400, 'Data beyond the declared size');
        }
        $deadline = microtime(true) + max(0.0, (float)$this->cfg['upload_wait']);
        // The uploads before one sent ahead are under way and take a few
        // milliseconds; when they do not come (a failure, or every worker
        // busy) the waiting one must not keep its worker long.
        $aheadUntil = min($deadline, microtime(true) + 1.0);
        // Taken when the upload first has to wait; without one (too many
        // waiting already) it is answered at once instead.
        $slot = null;
        $busy = false;
        try {
            while (true) {
                $last = $busy || microtime(true) >= $deadline;
                $until = $busy ? 0.0 : $aheadUntil;
                // Refusals come back as values, so that what was written commits.
                // Ring files are written outside the transaction: SQLite's one
                // write lock is then held only for the update of "held".
                if ($this->store->inDatabase()) {
                    $answer = $this->db->tx(fn () => $this->storeChunk($fid, $to, $size, $offset, $start, $data, $last,
                        true, $ahead, $until, $busy));
                } else {
                    // The transfer is made first, so that a refused upload leaves no file behind.
                    $answer = $this->ensureTransfer($fid, $to, $size, $offset, $start, false);
                    if (is_array($answer) && (int)$answer['done']) {
                        // Finished: answered below without making its file again.
                        $answer = $this->storeChunk($fid, $to, $size, $offset, $start, $data, $last, false);
                    } elseif (!$answer instanceof RelayError) {
                        $answer = $this->store->exclusive($fid,
                            fn () => $this->storeChunk($fid, $to, $size, $offset, $start, $data, $last, false, $ahead,
                                $until, $busy));
                    }
                }
                if ($answer instanceof RelayError) {
                    throw $answer;
                }
                if ($answer !== null) {
                    return $answer;
                }
                if ($slot === null && ($slot = $this->transferSlot()) === null) {
                    $busy = true;
                    continue;
                }
                usleep(wait_step($deadline - (float)$this->cfg['upload_wait']));
                $this->now = time();
            }
        } finally {
            release_slots($slot);
        }
    }

    /**
     * The transfer's row, made for an upload at offset 0 when it is missing,
     * or at the offset $start of a resume (base and held begin there).
     * $locked: inside a transaction, and the row stays locked until its end.
     */
    private function ensureTransfer(string $fid, string $to, int $size, int $offset, int $start,
        bool $locked): array|RelayError
    {
        // Locked until the commit: uploads of one transfer (a retry beside
        // the original on another server) take turns.
        $select = 'SELECT uploader, recipient, total, base, held, done FROM {p}files WHERE fid = ?';
        $f = $this->db->row($select . ($locked ? $this->db->forUpdate() : ''), [$fid]);
        if ($f === null) {
            if ($offset > 0 && ($offset !== $start || $start >= $size)) {
                return new RelayError(409, 'Unknown transfer: start from offset 0', ['size' => 0]);
            }
            $create = function () use ($fid, $to, $size, $offset, $select) {
                $active = (int)$this->db->row('SELECT COUNT(*) AS n FROM {p}files WHERE uploader = ? AND done = 0',
                    [$this->id])['n'];
                if ($active >= $this->c('max_transfers')) {
                    return new RelayError(429, 'Too many unfinished transfers');
                }
                $this->db->q('INSERT INTO {p}files (fid, uploader, recipient, total, base, held, done, updated, began)
                              VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?)',
                    [$fid, $this->id, $to, $size, $offset, $offset, $this->now, $offset]);
                return ['uploader' => $this->id, 'recipient' => $to, 'total' => $size, 'base' => $offset,
                    'held' => $offset, 'done' => 0];
            };
            try {
                $f = $locked ? $create() : $this->db->tx($create);
            } catch (PDOException $e) {
                // Made at the same moment by the same upload on another server.
                if ($locked || ($f = $this->db->row($select, [$fid])) === null) {
                    throw $e;
                }
            }
            if ($f instanceof RelayError) {
                return $f;
            }
        }
        return $f;
    }

    /**
     * One try of upload(); null means: wait for the receiver and try again.
     * $locked: runs inside a transaction that holds the transfer's row.
     * Otherwise it runs under the store's exclusive() lock of the transfer:
     * the bytes are written first, at places that no download reads (at or
     * above held, or repeated bytes below it), and held moves on in a short
     * transaction after.
     */
    private function storeChunk(string $fid, string $to, int $size, int $offset, int $start, string $data,
        bool $last, bool $locked, bool $ahead = false, float $aheadUntil = 0.0, bool $busy = false): array|RelayError|null
    {
        $f = $this->ensureTransfer($fid, $to, $size, $offset, $start, $locked);
        if ($f instanceof RelayError) {
            return $f;
        }
        if ((string)$f['uploader'] !== $this->id) {
            return new RelayError(403, 'This transfer belongs to another user');
        }
        if ((string)$f['recipient'] !== $to || (int)$f['total'] !== $size) {
            return new RelayError(400, 'Recipient or size differ from this transfer');
        }
        if ((int)$f['done']) {
            // The receiver has finished or given up: nothing more is wanted.
            return ['size' => $size];
        }
        $base = (int)$f['base'];
        $held = (int)$f['held'];
        if ($offset > $held) {
            // An upload sent alongside the ones before it ("ahead") waits for them.
            if ($ahead && microtime(true) < $aheadUntil && $offset - $held <= $this->uploadAhead() * $this->c('max_chunk')) {
                return null;
            }
            return new RelayError(409, "Gap: the relay holds $held bytes of this file", ['size' => $held]);
        }
        $end = $offset + strlen($data);
        $limit = $held + max(0, $this->store->room($fid, $size) - ($held - $base));
        $quota = $this->c('max_stored_per_sender');
        $quotaBound = false;
        if ($quota > 0 && $end > $held) {
            $stored = (int)($this->db->row('SELECT SUM(held - base) AS n FROM {p}files WHERE uploader = ? AND done = 0',
                [$this->id])['n'] ?? 0);
            if ($held + max(0, $quota - $stored) < $limit) {
                $limit = $held + max(0, $quota - $stored);
                $quotaBound = true;
            }
        }
        if ($end > $limit) {
            if (!$last && $limit - $held < min($end - $held, VL_MIN_ROOM)) {
                return null;
            }
            $end = $limit;
        }
        // Bytes below base were downloaded already and are not kept again.
        $start = max($offset, $base);
        if ($end > $start) {
            $this->store->write($fid, $size, $start, substr($data, $start - $offset, $end - $start));
        }
        if (!$locked) {
            $g = $this->db->tx(function () use ($fid, $end) {
                $g = $this->db->row('SELECT held, done FROM {p}files WHERE fid = ?' . $this->db->forUpdate(), [$fid]);
                if ($g !== null && !(int)$g['done'] && $end > (int)$g['held']) {
                    $this->db->q('UPDATE {p}files SET held = ?, updated = ? WHERE fid = ?', [$end, $this->now, $fid]);
                } elseif ($g !== null && !(int)$g['done']) {
                    $this->db->q('UPDATE {p}files SET updated = ? WHERE fid = ?', [$this->now, $fid]);
                }
                return $g;
            });
            if ($g === null || (int)$g['done']) {
                // Finished or expired while the bytes were written: they go again.
                $this->store->drop($fid);
                return ['size' => $size];
            }
            $held = (int)$g['held'];
            $newHeld = max($held, $end);
        } else {
            $newHeld = max($held, $end);
            $this->db->q('UPDATE {p}files SET held = ?, updated = ? WHERE fid = ?', [$newHeld, $this->now, $fid]);
        }
        if ($end < $offset + strlen($data) && $newHeld === $held) {
            if ($quotaBound) {
                return new RelayError(429, "Your transfers hold as many bytes on this relay as one sender may store ($quota): "
                    . 'wait until the receivers download them', ['size' => $held]);
            }
            if ($busy) {
                // It could not wait for room: the sender asks again shortly, as after a quota.
                return new RelayError(429, 'The relay has as many requests waiting as it takes: try again shortly',
                    ['size' => $held]);
            }
            return new RelayError(409, 'The receiver is behind: the relay holds as much as it may', ['size' => $held]);
        }
        return ['size' => $newHeld];
    }

    /**
     * Bytes from offset on, up to what is held (at most max_download). Only
     * the recipient sees the transfer: to anyone else it is unknown (404),
     * so that transfer ids cannot be probed. Asking for offset o drops the
     * bytes before o. With start=N the receiver says where it expects the
     * transfer to begin (a resume): one that began elsewhere is refused with
     * 409 and its "start", and nothing is dropped, so the receiver can take
     * the whole file instead.
     * @return array{int, int, string} total, held, bytes
     */
    public function download(): array
    {
        $fid = query_id('fid');
        $offset = query_int('offset');
        $start = isset($_GET['start']) ? query_int('start') : null;
        $f = $this->db->row('SELECT recipient, total, base, held, done, updated, began FROM {p}files WHERE fid = ?',
            [$fid]);
        if ($f === null || (int)$f['done'] || (string)$f['recipient'] !== $this->id) {
            throw new RelayError(404, 'Unknown transfer');
        }
        $base = (int)$f['base'];
        $held = (int)$f['held'];
        if ($start !== null && (int)$f['began'] !== $start) {
            throw new RelayError(409, 'This transfer starts at offset ' . (int)$f['began'],
                ['start' => (int)$f['began'], 'base' => $base, 'size' => $held]);
        }
        if ($offset > $held || $offset < $base) {
            throw new RelayError(416, "The relay holds bytes $base to $held of this file", ['base' => $base, 'size' => $held]);
        }
        if ($offset > $base) {
            $this->db->tx(function () use ($fid, $offset) {
                $this->db->q('UPDATE {p}files SET base = ?, updated = ? WHERE fid = ? AND base < ?',
                    [$offset, $this->now, $fid, $offset]);
                $this->store->release($fid, $offset);
            });
        } elseif ($this->now - (int)$f['updated'] >= 10) {
            // A receiver that is waiting keeps the transfer from expiring.
            $this->db->q('UPDATE {p}files SET updated = ? WHERE fid = ?', [$this->now, $fid]);
        }
        // Nothing new yet: wait a little for the sender instead of answering
        // empty at once, so a receiver that keeps up gets each chunk as soon
        // as it lands (it would otherwise pause before asking again). The
        // room made above already lets a waiting upload through.
        // Each waiting download keeps a worker: beyond the caller's share
        // of the slots (transferSlot) it is answered at once, and the
        // program asks again a moment later.
        $wait = max(0.0, (float)($this->cfg['download_wait'] ?? 0));
        $slot = $held <= $offset && $held < (int)$f['total'] && $wait > 0 ? $this->transferSlot() : null;
        try {
            $deadline = microtime(true) + ($slot === null ? 0.0 : $wait);
            $started = microtime(true);
            while ($held <= $offset && $held < (int)$f['total'] && microtime(true) < $deadline) {
                usleep(wait_step($started));
                $g = $this->db->row('SELECT held, done FROM {p}files WHERE fid = ?', [$fid]);
                if ($g === null || (int)$g['done']) {
                    throw new RelayError(404, 'Unknown transfer');
                }
                $held = (int)$g['held'];
            }
        } finally {
            release_slots($slot);
        }
        $end = min($held, $offset + $this->c('max_download'));
        $out = $this->store->read($fid, $offset, $end - $offset);
        if ($out !== '') {
            // Another download of this transfer that asked for a later
            // offset meanwhile let the sender overwrite what was read here.
            $g = $this->db->row('SELECT base, done FROM {p}files WHERE fid = ?', [$fid]);
            if ($g === null || (int)$g['done']) {
                throw new RelayError(404, 'Unknown transfer');
            }
            if ((int)$g['base'] > $offset) {
                throw new RelayError(416, 'The receiver has moved on past this offset', ['base' => (int)$g['base'], 'size' => $held]);
            }
        }
        return [(int)$f['total'], $held, $out];
    }

    /** The receiver (or the sender) is done: the data goes, the transfer stays known as finished until it expires. */
    public function fileDone(): array
    {
        $fid = query_id('fid');
        $f = $this->db->row('SELECT uploader, recipient FROM {p}files WHERE fid = ?', [$fid]);
        if ($f === null || ((string)$f['recipient'] !== $this->id && (string)$f['uploader'] !== $this->id)) {
            throw new RelayError(404, 'Unknown transfer');
        }
        $this->db->tx(function () use ($fid) {
            // Locked first, so that no upload writes the bytes again after they are dropped.
            $this->db->q('UPDATE {p}files SET done = 1, base = held, updated = ? WHERE fid = ?', [$this->now, $fid]);
            $this->store->drop($fid);
        });
        return ['ok' => true];
    }
}

/** The part of an address that counts as one caller: IPv4 as it is, IPv6 by its /64. */
function address_block(string $address): string
{
    $bin = @inet_pton($address);
    if ($bin === false) {
        return $address;
    }
    if (strlen($bin) === 16 && !str_starts_with($bin, "\0\0\0\0\0\0\0\0\0\0\xff\xff")) {
        return inet_ntop(substr($bin, 0, 8) . str_repeat("\0", 8)) . '/64';
    }
    return inet_ntop(substr($bin, -4));
}

// ---- wait slots -------------------------------------------------------------

/**
 * One of $count slot files $dir/$stem0.lock ... locked (flock) for the
 * caller, or null when all are taken: the lock goes with the handle, also
 * when the request dies. A file removed while it was being locked
 * (remove_slot) is no slot any more, and the same name is tried again.
 * @return resource|null
 */
function lock_slot(string $dir, string $stem, int $count): mixed
{
    if ($count <= 0 || (!is_dir($dir) && !@mkdir($dir, 0700, true) && !is_dir($dir))) {
        return null;
    }
    $first = random_int(0, $count - 1);
    for ($i = 0; $i < $count; $i++) {
        $path = $dir . '/' . $stem . (($first + $i) % $count) . '.lock';
        for ($try = 0; $try < 2; $try++) {
            $h = @fopen($path, 'c');
            if ($h === false) {
                return null;
            }
            if (!flock($h, LOCK_EX | LOCK_NB)) {
                fclose($h);
                break;
            }
            clearstatcache(true, $path);
            $named = @stat($path);
            if ($named !== false && $named['ino'] === fstat($h)['ino']) {
                if ($stem !== '' && $named['mtime'] < time() - 600) {
                    @touch($path); // in use: the cleanup leaves it
                }
                return $h;
            }
            fclose($h);
        }
    }
    return null;
}

/** @param array<resource>|null $slots */
function release_slots(?array $slots): void
{
    foreach ($slots ?? [] as $h) {
        fclose($h);
    }
}

/** Removes a slot file that nobody holds. */
function remove_slot(string $path): void
{
    $h = @fopen($path, 'r');
    if ($h === false) {
        return;
    }
    if (flock($h, LOCK_EX | LOCK_NB)) {
        @unlink($path);
    }
    fclose($h);
}

// ---- request helpers ------------------------------------------------------

/**
 * Microseconds to sleep before looking again, in a wait for the other side
 * of a transfer that began at $since: the other side's next request usually
 * comes within a few milliseconds, so the first looks come often, later ones
 * every 10 ms.
 */
function wait_step(float $since): int
{
    return microtime(true) - $since < 0.1 ? 2000 : 10000;
}

function encode_json(mixed $v): string
{
    return json_encode($v, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES | JSON_PRESERVE_ZERO_FRACTION
        | JSON_INVALID_UTF8_SUBSTITUTE | JSON_THROW_ON_ERROR);
}

/** The request body, refused with 413 beyond $max bytes. */
function read_body(int $max): string
{
    $declared = (int)($_SERVER['CONTENT_LENGTH'] ?? 0);
    if ($declared > $max) {
        throw new RelayError(413, "Request body larger than $max bytes");
    }
    $body = (string)file_get_contents('php://input', false, null, 0, $max + 1);
    if (strlen($body) > $max) {
        throw new RelayError(413, "Request body larger than $max bytes");
    }
    if ($declared > 0 && $body === '') {
        // PHP drops bodies above its post_max_size.
        throw new RelayError(413, 'Request body larger than the server accepts (post_max_size)');
    }
    return $body;
}

/** The JSON object of the body: an array when $assoc, else a stdClass. */
function json_body(int $max, bool $assoc): array|stdClass
{
    $raw = read_body($max);
    try {
        $v = json_decode($raw === '' ? '{}' : $raw, $assoc, 64, JSON_THROW_ON_ERROR);
    } catch (JsonException) {
        throw new RelayError(400, 'The body is not valid JSON');
    }
    if ($assoc ? !is_array($v) || array_is_list($v) && $v !== [] : !$v instanceof stdClass) {
        throw new RelayError(400, 'The body is not a JSON object');
    }
    return $v;
}

function text_member(array $body, string $name): string
{
    $v = $body[$name] ?? '';
    if (!is_string($v)) {
        return '';
    }
    // json_decode guarantees UTF-8, so this cuts whole characters.
    return preg_match('/^.{0,' . VL_MAX_TEXT . '}/su', $v, $m) ? $m[0] : '';
}

function query_id(string $name): string
{
    $v = $_GET[$name] ?? null;
    if (!is_string($v) || !preg_match(VL_ID_PATTERN, $v)) {
        throw new RelayError(400, "Missing or invalid \"$name\"");
    }
    return $v;
}

function query_int(string $name): int
{
    $v = $_GET[$name] ?? null;
    if (!is_string($v) || !preg_match('/^[0-9]{1,18}$/', $v)) {
        throw new RelayError(400, "Missing or invalid \"$name\"");
    }
    return (int)$v;
}

function header_value(string $name): ?string
{
    $v = $_SERVER['HTTP_' . strtoupper(str_replace('-', '_', $name))] ?? null;
    return is_string($v) ? $v : null;
}

function answer_json(int $status, string $json): void
{
    http_response_code($status);
    header('Content-Type: application/json');
    header('Cache-Control: no-store');
    header('Content-Length: ' . strlen($json));
    echo $json;
}

function load_config(): array
{
    $cfg = require __DIR__ . '/config.example.php';
    if (is_file(__DIR__ . '/config.php')) {
        $own = require __DIR__ . '/config.php';
        if (!is_array($own)) {
            throw new RuntimeException('config.php must return an array');
        }
        $cfg = array_replace($cfg, $own);
    }
    return $cfg;
}

// ---- dispatch ---------------------------------------------------------------

function handle_request(): void
{
    $methods = ['poll' => 'POST', 'send' => 'POST', 'depart' => 'POST', 'upload' => 'POST',
        'download' => 'GET', 'filedone' => 'POST'];
    $action = $_GET['a'] ?? '';
    if (!is_string($action) || !isset($methods[$action])) {
        throw new RelayError(400, 'Unknown action');
    }
    if (($_SERVER['REQUEST_METHOD'] ?? '') !== $methods[$action]) {
        header('Allow: ' . $methods[$action]);
        throw new RelayError(405, "Use $methods[$action] for this action");
    }
    $cfg = load_config();
    if (!hash_equals((string)$cfg['access_key'], header_value('X-VL-Key') ?? '')) {
        throw new RelayError(403, 'Wrong access key');
    }
    $id = header_value('X-VL-Id') ?? '';
    if (!preg_match(VL_ID_PATTERN, $id)) {
        throw new RelayError(403, 'Missing or invalid user id');
    }
    $secret = header_value('X-VL-Secret') ?? '';
    if ($secret === '' || strlen($secret) > VL_MAX_SECRET) {
        throw new RelayError(403, 'Missing or invalid secret');
    }

    $db = new Db($cfg);
    $meta = $db->meta();
    $store = ($cfg['file_store'] ?? 'files') === 'database'
        ? new DbChunks($db, (int)$cfg['max_buffer'])
        : new RingFiles((string)$cfg['data_dir'], $db->prefix(), (int)$cfg['max_buffer']);
    $relay = new Relay($db, $store, $cfg, $id, (string)($_SERVER['REMOTE_ADDR'] ?? ''));
    $relay->authenticate($secret);
    $relay->cleanup($meta);

    switch ($action) {
        case 'poll':
            answer_json(200, $relay->poll());
            return;
        case 'download':
            [$total, $held, $bytes] = $relay->download();
            http_response_code(200);
            header('Content-Type: application/octet-stream');
            header('Cache-Control: no-store');
            header("X-VL-Total: $total");
            header("X-VL-Avail: $held");
            header('Content-Length: ' . strlen($bytes));
            echo $bytes;
            return;
        case 'send':
            $result = $relay->send();
            break;
        case 'depart':
            $result = $relay->depart();
            break;
        case 'upload':
            $result = $relay->upload();
            break;
        default:
            $result = $relay->fileDone();
    }
    answer_json(200, encode_json($result));
}

try {
    handle_request();
} catch (RelayError $e) {
    answer_json($e->status, encode_json(['error' => $e->getMessage()] + $e->extra));
} catch (PDOException $e) {
    error_log('velmora relay: ' . $e->getMessage());
    // A locked SQLite database, a MySQL lock wait or a deadlock is worth a retry.
    $busy = in_array((string)$e->getCode(), ['40001', '40P01'], true)
        || preg_match('/database (table |schema )?is locked|database is busy|Lock wait timeout/i', $e->getMessage()) === 1;
    answer_json($busy ? 503 : 500, encode_json(['error' => $busy ? 'Relay database is busy, try again' : 'Relay database error']));
} catch (Throwable $e) {
    error_log('velmora relay: ' . $e);
    answer_json(500, encode_json(['error' => 'Relay internal error']));
}
