<?php
declare(strict_types=1);

/**
 * What the relay does for one caller, whose id the request named: binding
 * its secret, expiry, presence and messages, and the bytes of transfers.
 * The operations take the request's parameters and body from a Request;
 * refusals are RelayErrors, which RelayService answers.
 */
final class Relay
{
    private int $now;

    /** @param ?int $serverWorkers the workers of `php -S`, null under another server (Request) */
    public function __construct(private readonly Db $db, private readonly ByteStore $store, private readonly array $cfg,
        private readonly string $id, private readonly string $address = '', private readonly ?int $serverWorkers = null)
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
            $this->db->q("UPDATE {p}users SET seen = 0, name = '', host = '', grp = '', pubkey = '' WHERE seen > 0 AND seen < ?",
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
                WaitSlots::remove($path);
            }
        }
    }

    // ---- presence and messages ------------------------------------------

    public function poll(Request $request): string
    {
        $body = $request->json(VL_MAX_PRESENCE_BODY, true);
        $name = text_member($body, 'name');
        $host = text_member($body, 'host');
        $group = text_member($body, 'group');
        $key = key_member($body);
        $status = is_int($body['status'] ?? null) ? max(0, min(255, $body['status'])) : 0;
        $ack = is_int($body['ack'] ?? null) ? $body['ack'] : 0;
        $wait = $request->has('wait') ? min($request->int('wait'), max(0, $this->c('max_poll_wait'))) : 0;

        $this->db->tx(function () use ($name, $host, $group, $key, $status, $ack) {
            $this->db->q('UPDATE {p}users SET name = ?, host = ?, status = ?, grp = ?, pubkey = ?, seen = ?, last_used = ? WHERE id = ?',
                [$name, $host, $status, $group, $key, $this->now, $this->now, $this->id]);
            if ($ack > 0) {
                $this->db->q('DELETE FROM {p}msgs WHERE recipient = ? AND seq <= ?', [$this->id, $ack]);
            }
        });

        $msgs = $this->pendingMessages();
        if (!$msgs && $wait > 0 && $this->awaitMessage($wait)) {
            $msgs = $this->pendingMessages();
        }

        $peers = [];
        $st = $this->db->q('SELECT id, name, host, status, pubkey FROM {p}users
                            WHERE grp = ? AND seen >= ? AND status <> 3 AND id <> ? ORDER BY id LIMIT ?',
            [$group, $this->now - $this->c('peer_window'), $this->id, VL_MAX_PEERS]);
        foreach ($st->fetchAll() as $r) {
            $peer = ['id' => (string)$r['id'], 'name' => (string)$r['name'], 'host' => (string)$r['host'],
                'status' => (int)$r['status']];
            if ((string)$r['pubkey'] !== '') {
                $peer['key'] = (string)$r['pubkey'];
            }
            $peers[] = $peer;
        }
        // max_chunk tells newer clients how large an upload may be,
        // upload_ahead how many chunks past what is held they may send,
        // resume that a transfer may begin past offset 0 (start=N), keys
        // that each listed user's published key is listed with it.
        return '{"msgs":[' . implode(',', $msgs) . '],"peers":' . encode_json($peers)
            . ',"max_chunk":' . $this->c('max_chunk')
            . ($this->uploadAhead() > 0 ? ',"upload_ahead":' . $this->uploadAhead() : '')
            . ',"resume":1,"keys":1}';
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
        if ($this->serverWorkers !== null && $this->serverWorkers < 8) {
            return 0;
        }
        return max(0, $this->c('upload_ahead'));
    }

    /** A locked slot file for one waiting poll, or null when all max_waiting_polls are taken. */
    private function waitSlot(): mixed
    {
        $slots = $this->c('max_waiting_polls');
        if ($this->serverWorkers !== null) {
            // php -S: each of its few workers serves one request at a time.
            $slots = min($slots, intdiv($this->serverWorkers, 8));
        }
        return WaitSlots::lock((string)$this->cfg['data_dir'] . '/polls', '', $slots);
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
        if ($this->serverWorkers !== null) {
            $all = min($all, intdiv($this->serverWorkers, 2));
        }
        $mine = min($all, max(0, $this->c('max_waiting_transfers_per_user')));
        if ($mine <= 0) {
            return null;
        }
        $dir = (string)$this->cfg['data_dir'] . '/waits';
        $own = WaitSlots::lock($dir, self::userSlotStem($this->db->prefix(), $this->id), $mine);
        if ($own === null) {
            return null;
        }
        $any = WaitSlots::lock($dir, 'all-', $all);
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

    public function send(Request $request): array
    {
        $body = $request->json($this->c('max_message'), false);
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
    public function upload(Request $request): array
    {
        $fid = $request->id('fid');
        $to = $request->id('to');
        $size = $request->int('size');
        $offset = $request->int('offset');
        $start = $request->has('start') ? $request->int('start') : 0;
        $ahead = $request->text('ahead') === '1';
        $data = $request->body($this->c('max_chunk'));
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
            WaitSlots::release($slot);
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
    public function download(Request $request): array
    {
        $fid = $request->id('fid');
        $offset = $request->int('offset');
        $start = $request->has('start') ? $request->int('start') : null;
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
            WaitSlots::release($slot);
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
    public function fileDone(Request $request): array
    {
        $fid = $request->id('fid');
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
