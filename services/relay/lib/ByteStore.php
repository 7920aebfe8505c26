<?php
declare(strict_types=1);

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
