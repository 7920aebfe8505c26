<?php
declare(strict_types=1);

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
