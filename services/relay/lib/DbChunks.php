<?php
declare(strict_types=1);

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
