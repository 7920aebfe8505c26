<?php
declare(strict_types=1);

/** Bytes to be bound as a binary parameter. */
final class Blob
{
    public function __construct(public readonly string $bytes)
    {
    }
}
