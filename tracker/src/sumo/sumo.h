// Sparse Levenberg-Marquardt optimiser ("Sumo") of the tracker's refinement step.
//
// The problem is held in information form. Unknowns live in state vectors ordered by
// branches (a state may hang sub-branches whose states are eliminated before it);
// observations tie one or more states together; every pair of states that share an
// observation keeps an off-diagonal information block. Each state carries two layers:
// the base layer (A, b, Y) with the information of eliminated observations, and the
// working layer (A', b', Y') rebuilt at every iteration from the base layer plus the
// current linearisation of every active observation, then damped and solved by block
// Cholesky elimination in index order followed by back substitution.
//
// Records and their arrays come from a Gandalf memory stack when one is given (and are
// then never freed one by one; bSumoObsHScaledMany's records from its store until the
// optimiser's release), otherwise from the heap.
//
// Failures return false or null and push a record on the Gandalf error trace under the
// source names "sumo/sumo", "sumo/sumo_obs", "sumo/sumo_iteration" and "sumo/sumo_homog33".
//
// Use: pSumoForm; per unknown pSumoStateVectorNew, fill x (or a homography model's Init) and
// bSumoStateVectorInit; pSumoObsH / pSumoObsHRobust / pSumoObsF per measurement (set the
// observation's z.user_data, and numeric_jacobians when the function gives no Jacobians);
// bSumoCreateOffdiagBlocksBranch once the last observation is in; then
// bSumoLevMarqIterationBranchGen with the first and last index it returned, raising lambda
// after a refused step; bSumoObsEliminateSelected to fold observations into the states'
// information; vSumoFree. The threaded work runs on the worker pool of the callback table
// given at each call (none: on the calling thread).
#pragma once

#include "sumo/sumo_gandalf.h"

#include <cstdarg>

// Observation kinds.
enum {
  SUMO_OBS_H = 0,         // explicit z = h(x)
  SUMO_OBS_H_ROBUST = 1,  // explicit, robustly weighted
  SUMO_OBS_F = 2          // implicit F(x, z) = 0
};

// Type code of a vector that no model has claimed.
constexpr int SUMO_VECTOR_TYPE_NONE = 2147483647;

// Homography state model codes (type field of a state's values).
enum {
  SUMO_HOMOG33 = 4097,                // projective, 9 values of unit Frobenius norm
  SUMO_HOMOG33_ROTATION = 4108,       // camera rotation, 3 angles
  SUMO_AFF_HOMOG33 = 4353,            // affine, 6 values
  SUMO_AFF_HOMOG33_TRANSLATION = 4355,  // (tx, ty)
  SUMO_AFF_HOMOG33_TRANS_SCALE = 4356,  // (s, tx, ty)
  SUMO_AFF_HOMOG33_TRANS_ROT_SCALE = 4357  // (a, tx, b, ty)
};

struct Sumo;
struct Sumo_Branch;
struct Sumo_StateVector;
struct Sumo_Obs;
struct Sumo_Offdiag;
struct Sumo_Workspace;
struct Sumo_RunCache;
struct Sumo_RunBlock;
struct Sumo_ShareCache;
struct Sumo_InfoSnapshot;

typedef void (*Sumo_UserFree)(void *user_data);
// Makes a copy of user data for a copied vector; null means the copy shares the pointer
// (and gets no release function).
typedef void *(*Sumo_UserCopy)(const void *user_data);

// A vector with a type and user data: the leading part of every state vector and the
// measurement of every observation.
struct Sumo_Vector {
  Gan_Vector values;
  void *user_data;
  Sumo_UserFree user_free;  // called with user_data when the vector is released
  Sumo_UserCopy user_copy;  // used by pSumoVectorCopy
  int type;  // model code of a state, SUMO_VECTOR_TYPE_NONE until a model sets it
  int allocated;
};

// Observation function. Reads the state values from states[i]->x, writes h(x) (explicit
// kinds) or F(x, z) (implicit kind) into out when out is given, and dy/dx_i into J[i] when
// J and J[i] are given (rows = output dimension, columns = dimension of state i). For the
// implicit kind, Jz receives dF/dz; it is null only during numerical differentiation. The
// function sizes out and the matrices itself. It runs on several threads at once and must
// only read the states and write the workspace and its own observation's data. The
// observation's own record reaches it through z->user_data. While numerical Jacobians are
// formed, states[] holds private copies of the observed states (same values, type and user
// data), so a perturbed value is never seen by another thread.
typedef Gan_Bool (*Sumo_ObsFunc)(Sumo *sumo, Sumo_Workspace *ws, Sumo_StateVector **states,
                                 int count, Sumo_Vector *z, Gan_Vector *out, Gan_Matrix **J,
                                 Gan_Matrix *Jz);

// What a batched function found of a run's members (their records are cold on every pass), kept
// with the run: data is malloc'd (the function's own layout, plain values) and freed with the run.
// valid: written for these very members at this layout; the optimiser clears it when the run, its
// function or the layout changes, and the function then walks the members again and rewrites it.
struct Sumo_BatchPlan {
  void *data;
  size_t bytes;
  bool valid;
};

// Rows of a batched evaluation of a run of observations (see Sumo_Obs::batch_fn). Observation i
// owns rows offset[i] to offset[i + 1] - 1 (its measurement's size).
struct Sumo_BatchRows {
  const unsigned *offset;  // count + 1 entries
  double *h;               // h(x), one value a row
  double *J[2];            // null when not wanted; else row-major dh/dx_i, stride[i] doubles a row,
                           // the entries past the state's dimension zero
  unsigned stride[2];      // the state's dimension rounded up to even
  Sumo_BatchPlan *plan = nullptr;  // kept with the run between evaluations; null: none
  // The members' states and their count as the optimiser keeps them with the run, so that a pass
  // need not read the first member's (cold) record for them; null: read them from obs[0].
  Sumo_StateVector *const *states = nullptr;
  int stateCount = 0;
};

// Evaluates obs[0..count), observations with the same function, kind and states, into rows: the
// values and Jacobians their observation function gives, bit for bit. It runs on several threads
// at once, like Sumo_ObsFunc. Returning false declines: the run is then evaluated one observation
// at a time through the observation function (which reports any failure).
typedef Gan_Bool (*Sumo_BatchFunc)(Sumo *sumo, Sumo_Obs *const *obs, unsigned count, Sumo_BatchRows *rows);

// Ordered list of state vectors. A state may own several sub-branches (sub_next links the
// siblings, in creation order); all of them are numbered, eliminated and stepped before it.
struct Sumo_Branch {
  Sumo_StateVector *first;
  Sumo_StateVector *last;
  int first_index;        // written by the numbering; -1 until then
  int last_active_index;  // written by the numbering; -1 until then
  Sumo_Branch *sub_next;  // next sibling sub-branch of the same state
  int allocated;
};

// Per-thread accumulator of a state.
struct Sumo_ThreadInfo {
  Gan_SquMatrix A;
  Gan_Vector b;
};

struct Sumo_StateVector {
  Sumo_Vector x;       // current values and model code (must stay first)
  Gan_Vector x_old;    // values saved before a step
  Gan_SquMatrix A;     // base information
  Gan_SquMatrix Awork; // working information; Cholesky factor after elimination
  Sumo_Offdiag *row;   // blocks in which this state is the lower-numbered one, by rising partner index
  Sumo_Offdiag *col;   // blocks in which this state is the higher-numbered one, by falling partner index
  int index;           // -1 until numbered
  Gan_Vector b;        // base information vector
  Gan_Vector bwork;    // working information vector; the increment after back substitution
  Sumo_Obs *first_obs;       // head of the active observation list
  Sumo_Obs *first_elim_obs;  // head of the eliminated observation list
  int active;          // set by bSumoStateVectorInit; whoever changes it directly clears the
                       // optimiser's indices_valid, as the numbering and the threads' shares depend on it
  double step;         // finite-difference step of numerical Jacobians
  Sumo_ThreadInfo *thread_info;  // thread_count entries
  unsigned thread_count;
  Sumo_StateVector *prev;
  Sumo_StateVector *next;
  Sumo_Branch *sub_branch;  // first owned sub-branch
  int allocated;
};

// type, z's values, N, N_diagonal and the robust constants are set when the observation is made;
// the passes over the optimiser's kept runs read copies of them, so whoever changes one later
// raises the optimiser's layout_version (and leaves the N and N_diagonal of bSumoObsHScaledMany's
// records, which they share, as they are).
struct Sumo_Obs {
  // What the release reads of every record comes first, on the record's first two lines:
  // allocated, z's user_free and data_alloc, and N's data_alloc.
  int allocated;
  int type;
  Sumo_Vector z;
  Gan_SquMatrix N;  // information of z (explicit kinds) or its covariance (implicit kind)
  Sumo_StateVector **states;
  Sumo_Obs **prev;  // prev[i]: neighbour in the observation list of states[i]
  Sumo_Obs **next;
  Sumo_ObsFunc fn;
  double *N_diagonal;  // with diagonal_N: N's diagonal, contiguous (may be null)
  double a, t, c;   // robust variance factor, chi-squared threshold, (1 - 1/a) t
  // Optional batched form of fn. Consecutive active observations that share it, their kind and
  // their (one or two) states, with diagonal information and analytic Jacobians, are evaluated
  // by runs; the information they add is the one-at-a-time evaluation's, bit for bit.
  // The runs are kept against the optimiser's layout_version: batch_fn and numeric_jacobians
  // are set before the observation's first pass, and whoever changes them later raises it.
  Sumo_BatchFunc batch_fn;
  // Rows of the run this observation starts (may be null); the optimiser owns and releases it.
  Sumo_RunCache *batch_cache;
  Sumo_Obs *list_prev;  // neighbours in the optimiser's active or eliminated list
  Sumo_Obs *list_next;
  int count;
  int diagonal_N;   // N's off-diagonal entries are all zero (set with N, which does not change)
  int numeric_jacobians;
  // The robust kind's last evaluation found it beyond t. The passes over the kept runs write it only
  // when their decision changes, so whoever writes it outside the optimiser's calls sets the
  // optimiser's outlier_copies_stale.
  int outlier;
  int eliminated;
};

struct Sumo_Offdiag {
  Gan_Matrix Y;      // base block, n_l x n_h
  Gan_Matrix Ywork;  // working block
  Gan_Matrix *thread_Y;  // thread_count accumulators
  unsigned thread_count;
  Sumo_StateVector *lower;
  Sumo_StateVector *higher;
  Sumo_Offdiag *row_prev, *row_next;  // in lower's row list
  Sumo_Offdiag *col_next, *col_prev;  // in higher's column list
};

struct Sumo_Workspace {
  Gan_Vector v;
  Gan_Matrix *J;
  Gan_Matrix *WJ;
  Gan_Matrix **wanted;
  unsigned capacity;
  Gan_Matrix Jz;
  Gan_Vector u;
  Gan_SquMatrix W;
  Gan_Matrix T;
  Gan_SquMatrix S;
  Gan_Vector t;
  Gan_Matrix M;  // scratch for cross blocks
  // Private copies of the states that numerical differentiation perturbs, so that other
  // threads evaluating observations on the same states never see a perturbed value.
  Sumo_StateVector *shadow;
  Sumo_StateVector **shadow_ptr;
  unsigned shadow_capacity;
  // Buffers of batched evaluation, grown to the largest run and then reused.
  double *batch_rows;
  size_t batch_capacity;
  int allocated;
};

struct Sumo {
  Sumo_Branch *root;
  double residual;
  int residual_invalid;
  Sumo_Branch *residual_branch;
  Sumo_Obs *active;
  Sumo_Obs *eliminated;
  int indices_valid;
  unsigned thread_count;  // from the callbacks at creation; at least 1
  void *user_data;        // the tracker keeps the address of the level camera's zh here
  Sumo_UserFree user_free;  // null for that use: the level owns the camera
  int allocated;
  int not_positive_definite;  // the last iteration stopped at a block that is not positive definite
  // Raised whenever an observation joins or leaves the active list. The threads' shares of the
  // list and their batched runs are kept against it (and against indices_valid, cleared by every change of a state's
  // activity) instead of walking the list at every pass.
  unsigned long long layout_version;
  Sumo_ShareCache *share_cache;  // owned; null until a pass on several threads
  // The information the last iteration built, kept while its step is refused: the next iteration
  // starts from the same values and would build it again. Owned; null until first kept.
  Sumo_InfoSnapshot *info_snapshot;
  // Set when an observation evaluated alone (bSumoObsEvaluate, dSumoObsComputeResidual) may have
  // written its outlier flag: the kept runs' copies of the flags are then no longer known.
  int outlier_copies_stale;
  // Every run cache made (see Sumo_Obs::batch_cache), chained as the pool's threads make them and
  // released with the optimiser, so that the release need not look for them in the records: those
  // made alone (run_caches) and the blocks that the listing of a share's runs carves its runs'
  // caches from (run_blocks).
  Sumo_RunCache *run_caches;
  Sumo_RunBlock *run_blocks;
  // Records that may hold memory of their own to release: made on the heap, or given a z.user_free
  // or a z or N grown past the memory they were formed over. While the optimiser knows every one
  // (none, or a few it made on the heap) the release reads no other record: a level's records on
  // a memory stack are most of its memory traffic there. The optimiser counts the records it
  // makes on the heap; whoever gives a record such a part outside its calls (sets its z.user_free,
  // say) raises it, and the release then reads every record. Never lowered: a record detached
  // and freed by its owner leaves it too high, which only costs that walk.
  unsigned long long owning_records;
};

// ---- creation and release ----
Sumo *pSumoForm(Sumo *sumo, QuillonCallbackStruct *callbacks);
void vSumoFree(Sumo *sumo, QuillonCallbackStruct *callbacks);
Sumo_Workspace *pWorkspaceForm(Sumo_Workspace *ws);
void vWorkspaceFree(Sumo_Workspace *ws);
Sumo_Vector *pSumoVectorForm(Sumo_Vector *v, unsigned n, Gan_MemoryStack *ms);
void vSumoVectorFree(Sumo_Vector *v);
// Copies values and type; the user data through its copy function (see Sumo_UserCopy).
Gan_Bool bSumoVectorCopy(const Sumo_Vector *src, Sumo_Vector *dst);

// ---- states and branches ----
Sumo_StateVector *pSumoStateVectorNew(Sumo *sumo, Sumo_Branch *branch, unsigned n,
                                      Gan_MemoryStack *ms, QuillonCallbackStruct *callbacks);
Gan_Bool bSumoStateVectorInit(Sumo *sumo, Sumo_StateVector *state, const Gan_Vector *init);
Sumo_Branch *pSumoBranchNewFromState(Sumo *sumo, Sumo_StateVector *state);
unsigned uiSumoStateObsCount(const Sumo_StateVector *state);
Sumo_Vector *pSumoStateVectorValues(Sumo_StateVector *state);
Gan_SquMatrix *pSumoStateVectorInformation(Sumo_StateVector *state);

// ---- observations ----
Sumo_Obs *pSumoObsH(Sumo *sumo, const Gan_Vector *z, const Gan_SquMatrix *information,
                    Sumo_ObsFunc fn, Gan_MemoryStack *ms, Sumo_StateVector **states, int count);
Sumo_Obs *pSumoObsHRobust(Sumo *sumo, const Gan_Vector *z, const Gan_SquMatrix *information,
                          Sumo_ObsFunc fn, Gan_MemoryStack *ms, Sumo_StateVector **states,
                          double a, double t, int count);
Sumo_Obs *pSumoObsF(Sumo *sumo, const Gan_Vector *z, const Gan_SquMatrix *information,
                    Sumo_ObsFunc fn, Gan_MemoryStack *ms, Sumo_StateVector **states, int count);
// One measurement of bSumoObsHScaledMany: the rows z[0, rows) and the robust kind's chi-squared
// threshold.
struct Sumo_ScaledObs {
  const double *z;
  unsigned rows;
  double t;
};
// n observations on the same states, as n calls of pSumoObsH (a == 0) or pSumoObsHRobust
// (a, obs[i].t) with information `information` times the identity would make them in order (the
// last at the lists' heads), without a dense information matrix to pass (pixel matches);
// out[i] receives the i-th. The records are filled on the pool when there are many, finish (when
// given) called for each on the thread that filled it. Nothing is linked when a measurement is
// invalid. With a memory stack the records' N and N_diagonal are one read-only matrix of the
// call (the leading part of the largest one's), and with borrowMeasurements too each record's z
// values are obs[i].z itself, not copied, which must then stay unchanged while the records live.
// With a memory stack the records themselves come from a store kept between optimisers, each
// thread's share from memory that thread wrote last; they stay the optimiser's until its release
// (a refused call's too).
// finiteChecked: the caller has found every obs[i].z finite, which the call then does not check again.
// mostRows: the largest obs[i].rows when the caller knows it (0: found here); a longer measurement
// is invalid.
Gan_Bool bSumoObsHScaledMany(Sumo *sumo, const Sumo_ScaledObs *obs, unsigned n, double information, Sumo_ObsFunc fn,
                             Gan_MemoryStack *ms, Sumo_StateVector **states, int count, double a,
                             void (*finish)(void *user, unsigned i, Sumo_Obs *o), void *user, Sumo_Obs **out,
                             QuillonCallbackStruct *callbacks, bool borrowMeasurements = false,
                             bool finiteChecked = false, unsigned mostRows = 0);
// Same, with the states as arguments after the first, ended by a null pointer.
Sumo_Obs *pSumoObsH_va(Sumo *sumo, const Gan_Vector *z, const Gan_SquMatrix *information,
                       Sumo_ObsFunc fn, Gan_MemoryStack *ms, Sumo_StateVector *state, ...);
Sumo_Obs *pSumoObsHRobust_va(Sumo *sumo, const Gan_Vector *z, const Gan_SquMatrix *information,
                             Sumo_ObsFunc fn, Gan_MemoryStack *ms, Sumo_StateVector *state,
                             double a, double t, ...);
Sumo_Obs *pSumoObsF_va(Sumo *sumo, const Gan_Vector *z, const Gan_SquMatrix *information,
                       Sumo_ObsFunc fn, Gan_MemoryStack *ms, Sumo_StateVector *state, ...);
Sumo_Obs *pSumoObsGetNext_state(const Sumo_Obs *obs, const Sumo_StateVector *state);

// ---- structure ----
Gan_Bool bSumoSetStateIndices(Sumo *sumo);
Gan_Bool bSumoCreateOffdiagBlocksBranch(Sumo *sumo, Sumo_Branch *root, int *first, int *last);
Gan_Bool bSumoOffdiagSearchGen(Sumo *sumo, Sumo_StateVector *lower, Sumo_StateVector *higher,
                               int create, Sumo_Offdiag *hint, Sumo_Offdiag **found);

// ---- linearisation and residuals ----
Gan_Bool bSumoObsEvaluate(Sumo *sumo, Sumo_Workspace *ws, Sumo_Obs *obs, int vector_flag,
                          int base_flag, int slot);
Gan_Bool bBuildJacobians(Sumo_Obs *obs, Sumo *sumo, Sumo_Workspace *ws, Gan_Matrix **J);
Gan_Bool bEvaluateObsNoJacobians(Sumo_Obs *obs, Sumo *sumo, Sumo_Workspace *ws);
Gan_Bool bSumoBuildInformationBlocksBranch(Sumo *sumo, Sumo_Branch *root, int update,
                                           int first, int last, QuillonCallbackStruct *callbacks);
Gan_Bool bSumoResetInfoBranch(Sumo *sumo, Sumo_Branch *branch, int last);
Gan_Bool bSumoResetInfoState(Sumo *sumo, Sumo_StateVector *state, int last);
void vSumoMergeThreadInformationBranch(Sumo *sumo, Sumo_Branch *branch, int last, int base_flag);
// Called on the pool's threads at once (callbacks given) for every active observation: it may only read obs.
typedef Gan_Bool (*Sumo_ObsSelector)(Sumo_Obs *obs);
Gan_Bool bSumoObsEliminateSelected(Sumo *sumo, Sumo_Workspace *ws, Sumo_ObsSelector selector,
                                   QuillonCallbackStruct *callbacks);
// Called on the pool's threads at once, after a batched run of an elimination is folded in, when the
// values h it was built from are those pSumoObsKeptValues gives (for a run that the elimination's
// groups cut out of a longer kept run, that run's, from the cut): while its rows are in this thread's
// cache (its members' records are not). Member i's rows are [offset[i], offset[i + 1]) of h, of z
// (its measurement) and of d (its information's diagonal); robust + 3 i holds its a, t and c; type
// and states are the members'. All are copies with the bits of the records' own. It may write the
// members' outlier flags and its own data only.
typedef struct Sumo_RunValues {
  const unsigned *offset;
  const double *h, *z, *d, *robust;
  int type;
  Sumo_StateVector *const *states;
} Sumo_RunValues;
typedef void (*Sumo_RunVisitor)(void *user, Sumo_Obs *const *run, unsigned n, const Sumo_RunValues *values);
Gan_Bool bSumoObsEliminateSelectedVisit(Sumo *sumo, Sumo_Workspace *ws, Sumo_ObsSelector selector,
                                        QuillonCallbackStruct *callbacks, Sumo_RunVisitor visit, void *user);
// The values h of a run's members that a batched evaluation kept (a pass's, or an elimination's, which
// keeps its runs' rows under the layout it leaves), when they are at the states' present values:
// uiSumoObsKeptRun gives the length of the run that first starts (0: none kept), and
// pSumoObsKeptValues the values of run[0, n) if these are its members in the list's order (an
// eliminated run's as the move left them), else null. Observation i's rows start after the measurement
// rows of those before it. Read-only: may be called on several threads at once.
unsigned uiSumoObsKeptRun(const Sumo *sumo, const Sumo_Obs *first);
const double *pSumoObsKeptValues(const Sumo *sumo, Sumo_Obs *const *run, unsigned n);
Gan_Bool bSumoObsEliminate(Sumo *sumo, Sumo_Workspace *ws, Sumo_Obs *obs);
Gan_Bool bDetachObservation(Sumo *sumo, Sumo_Obs *obs);
double dSumoObsComputeResidual(Sumo *sumo, Sumo_Workspace *ws, Sumo_Obs *obs);
double dSumoComputeResidualBranch(Sumo *sumo, Sumo_Branch *root, QuillonCallbackStruct *callbacks);
double bSumoComputeResidual(Sumo *sumo, int include_eliminated, QuillonCallbackStruct *callbacks);

// ---- iteration ----
// One damped step. accepted is 1 when the step was kept, 0 when it was undone or the
// damped system was not positive definite; decrease is the fall of the residual (0 when
// not kept). Returns false only on an internal failure.
Gan_Bool bSumoLevMarqIterationBranchGen(Sumo *sumo, Sumo_Branch *root, Sumo_StateVector *state,
                                        int update, int additive, int first, double lambda,
                                        int last, int *accepted, double *decrease,
                                        QuillonCallbackStruct *callbacks);
// Convenience driver: iterates with the damping schedule of the tracker (lambda times factor
// after a kept step, divided by it after a refused one; factor in (0, 1)) until a kept step
// lowers the residual by no more than tolerance times the residual, the residual is 0, or
// steps are refused even with lambda above 1e10 (a minimum to rounding; a residual that
// cannot be computed fails instead, and so does information that no damping makes positive
// definite, with code 17). Fails with code 20 when that does not happen within
// max_iterations; iterations (may be
// null) receives the number of iterations made.
Gan_Bool bSumoLevMarqOptimise(Sumo *sumo, Sumo_Branch *root, int first, int last, double lambda,
                              double factor, unsigned max_iterations, double tolerance,
                              unsigned *iterations, QuillonCallbackStruct *callbacks);
Gan_Bool bDampInformationMatrixBranch(Sumo_Branch *branch, int additive, double lambda);
Gan_Bool bIncrementParametersBranch(Sumo *sumo, Sumo_Branch *branch);
Gan_Bool bSumoStoreParametersBranch(Sumo_Branch *branch, QuillonCallbackStruct *callbacks);
Gan_Bool bSumoReinstateOldParametersBranch(Sumo *sumo, Sumo_Branch *branch);

// ---- homography state models ----
Gan_Bool bSumoHomog33Init(Sumo *sumo, Sumo_Workspace *ws, Sumo_StateVector *state,
                          const double H[9], int kind);
Gan_Bool bSumoHomog33Init(Sumo *sumo, Sumo_Workspace *ws, Sumo_StateVector *state,
                          const double H[9]);
Gan_Bool bSumoHomog33Reset(Sumo_StateVector *state, const double H[9]);
Gan_Bool bSumoHomog33Read(const Sumo_StateVector *state, double H[9]);
Gan_Bool bSumoHomog33FRead(const Sumo_StateVector *state, float H[9]);
// The derivative of a camera-rotation state's homography (as bSumoHomog33Read gives it) with
// respect to its three angles: dH[3 j + k] = dH_j / dx_k, H's entries in row order.
Gan_Bool bSumoHomog33RotationJacobian(const Sumo_StateVector *state, double dH[27]);
Gan_Bool bSumoAffHomog33Init(Sumo *sumo, Sumo_StateVector *state, const double A[6]);
Gan_Bool bSumoAffHomog33InitTranslation(Sumo *sumo, Sumo_StateVector *state, const double A[6]);
Gan_Bool bSumoAffHomog33InitTransScale(Sumo *sumo, Sumo_StateVector *state, const double A[6]);
Gan_Bool bSumoAffHomog33InitTransRotScale(Sumo *sumo, Sumo_StateVector *state, const double A[6]);
Gan_Bool bSumoAffHomog33Reset(Sumo_StateVector *state, const double A[6]);
Gan_Bool bSumoAffHomog33Read(const Sumo_StateVector *state, double A[6]);
Gan_Bool bSumoAffHomog33FRead(const Sumo_StateVector *state, float A[6]);
Gan_Bool bSumoHomog33ScaleH(Sumo *sumo, Sumo_Workspace *ws, Sumo_StateVector **states, int count,
                            Sumo_Vector *z, Gan_Vector *out, Gan_Matrix **J, Gan_Matrix *Jz);
Gan_Bool bSumoHomog33FillJacobian1(Gan_Matrix *J, const double H[9], int code, double factor);
