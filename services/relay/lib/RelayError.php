<?php
declare(strict_types=1);

/**
 * A refusal that becomes an HTTP answer with {"error": ...}, extra members
 * and extra headers (name => value).
 */
final class RelayError extends Exception
{
    public function __construct(public readonly int $status, string $message, public readonly array $extra = [],
        public readonly array $headers = [])
    {
        parent::__construct($message);
    }
}
