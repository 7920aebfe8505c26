<?php
declare(strict_types=1);

/**
 * Slots for requests that wait (held polls, downloads and uploads waiting
 * for the other side): lock files in a folder, each locked (flock) by the
 * request that holds it, so the lock goes with the request also when it
 * dies, and every server that shares the folder counts the same slots.
 */
final class WaitSlots
{
    /**
     * One of $count slot files $dir/$stem0.lock ... locked for the caller,
     * or null when all are taken. A file removed while it was being locked
     * (remove()) is no slot any more, and the same name is tried again.
     * @return resource|null
     */
    public static function lock(string $dir, string $stem, int $count): mixed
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
    public static function release(?array $slots): void
    {
        foreach ($slots ?? [] as $h) {
            fclose($h);
        }
    }

    /** Removes a slot file that nobody holds. */
    public static function remove(string $path): void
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
}
