#pragma once
// The outside audio comparison of the analysis object: its three files in a
// private directory, the program path check, and one run of the program
// without a shell, watched against a time limit by a thread of its own so
// that no framework worker ever waits on it.

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>

#define MF_ANALYSIS_PATH_SIZE 512
#define MF_ANALYSIS_PROGRAM_LIMIT_MS 60000u
// After TERM the program gets this long to go before KILL.
#define MF_ANALYSIS_PROGRAM_GRACE_MS 2000u

struct mf_analysis_files_t
{
    char directory[MF_ANALYSIS_PATH_SIZE];  // empty when it could not be made
    char reference_path[MF_ANALYSIS_PATH_SIZE];
    char compare_path[MF_ANALYSIS_PATH_SIZE];
    char result_path[MF_ANALYSIS_PATH_SIZE];
};

// Makes a private directory (mode 0700) under /tmp holding the names
// temp<number>_ref.wav, temp<number>_comp.wav and temp<number>.txt; false
// (and an empty directory) when it cannot be made.
bool mf_analysis_files_init(mf_analysis_files_t* files, int32_t number);
// Removes whatever is under the three names, then the directory.
void mf_analysis_files_remove_all(mf_analysis_files_t* files);
void mf_analysis_files_remove(const mf_analysis_files_t* files);

// Creates path anew for writing (never an existing name, never through a
// link), mode 0600, close-on-exec; -1 with errno set otherwise.
int mf_analysis_create_file(const char* path);

// True for an absolute path naming an executable regular file.
bool mf_analysis_program_acceptable(const char* path);

typedef enum : int32_t
{
    MF_ANALYSIS_PROGRAM_RUNNING = 0,
    MF_ANALYSIS_PROGRAM_EXITED,     // status holds the wait status
    MF_ANALYSIS_PROGRAM_TIMED_OUT,  // ended by TERM or KILL at the limit
    MF_ANALYSIS_PROGRAM_CANCELLED,  // killed because its owner went away
    MF_ANALYSIS_PROGRAM_LOST        // could not be waited for
} mf_analysis_program_end_t;

struct mf_analysis_comparison_t
{
    pid_t pid;
    pthread_t watcher;
    bool watching;
    uint32_t limit_ms;
    int32_t end;     // atomic: mf_analysis_program_end_t, set once by the watcher
    int32_t status;  // wait status, read after end is set
    int32_t cancel;  // atomic: the owner asks for the program to be killed now
};

// Starts program with the arguments (program, reference, compared), standard
// input from /dev/null, standard output into output_fd, in a process group
// of its own; a watcher thread waits for it and ends it limit_ms later (TERM,
// then KILL). False when it could not be started (nothing left running).
bool mf_analysis_comparison_start(mf_analysis_comparison_t* c, const char* program, const char* reference,
                                  const char* compared, int output_fd, uint32_t limit_ms);
// How the program ended; MF_ANALYSIS_PROGRAM_RUNNING while it runs.
mf_analysis_program_end_t mf_analysis_comparison_end(mf_analysis_comparison_t* c);
// Joins the watcher once the program has ended; true when it exited with 0.
bool mf_analysis_comparison_collect(mf_analysis_comparison_t* c);
// Kills a running program now and joins its watcher.
void mf_analysis_comparison_cancel(mf_analysis_comparison_t* c);

typedef enum
{
    MF_ANALYSIS_RESULT_OK = 0,
    MF_ANALYSIS_RESULT_UNREADABLE = 1,  // output there but not two numbers
    MF_ANALYSIS_RESULT_NO_OUTPUT = 3    // no output file or an empty one
} mf_analysis_result_t;

// Reads "<mos> <latency in samples>" from the program's output file.
mf_analysis_result_t mf_analysis_read_result(const char* path, float* mos, float* latency_samples);
